#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TestEnvironmentVariable.h"
#include "VLLinuxFactory.h"
#include "VLLinuxProxyConfig.h"
#include "VLTestLog.h"

namespace {

class VLLinuxProxyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { VLTestLog::start(); }
    TestEnvironmentVariable lower{"http_proxy", nullptr};
    TestEnvironmentVariable upper{"HTTP_PROXY", nullptr};
};

}  // namespace

TEST_F(VLLinuxProxyTest, TheVariableBecomesWhatLibcurlIsGiven)
{
    const struct
    {
        const char* variable;
        const char* proxy;  // null: no proxy
    } cases[] = {
        {"http://proxy.example:3128/", "proxy.example:3128"},
        {"proxy.example", "proxy.example:80"},
        // Credentials and schemes other than http need the URL form.
        {"http://user:secret@proxy.example:3128", "http://user:secret@proxy.example:3128"},
        {"socks5h://socks.example", "socks5h://socks.example:1080"},
        {"https://secure.example", "https://secure.example:443"},
        {"http://[::1]:8888/path", "[::1]:8888"},
        {"http://proxy.example:http", "proxy.example:80"},
        {"http://proxy.example:99999", "proxy.example:80"},
        {"http://:3128", nullptr},
    };
    for (const auto& c : cases) {
        lower.set(c.variable);
        std::string proxy = "kept";
        EXPECT_EQ(c.proxy != nullptr, GetProxyConfig(proxy)) << c.variable;
        EXPECT_EQ(c.proxy ? c.proxy : "kept", proxy) << c.variable;
    }
    // The lower-case variable wins; an empty one counts as unset.
    lower.set("proxy.example");
    upper.set("http://upper.example:8080");
    std::string proxy;
    EXPECT_TRUE(GetProxyConfig(proxy));
    EXPECT_EQ("proxy.example:80", proxy);
    lower.set("");
    EXPECT_TRUE(GetProxyConfig(proxy));
    EXPECT_EQ("upper.example:8080", proxy);
}

TEST_F(VLLinuxProxyTest, FactoryAsksOnceWhateverTheUrlAndThread)
{
    lower.set("http://first.example:1234");
    TestEnvironmentVariable exempt("no_proxy", "localhost,.local");
    VLLinuxFactory factory;
    std::vector<std::string> answers(8, "old");
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { factory.getProxyConfig("http://host" + std::to_string(i) + "/", answers[i]); });
    for (std::thread& t : threads)
        t.join();
    for (const std::string& answer : answers)
        EXPECT_EQ("first.example:1234", answer);
    // Later changes are not seen: the answers are read once per process.
    EXPECT_EQ("localhost,.local", factory.getNoProxyHosts());
    lower.set("http://second.example:1");
    exempt.set("other");
    std::string proxy;
    EXPECT_TRUE(factory.getProxyConfig("other", proxy));
    EXPECT_EQ("first.example:1234", proxy);
    EXPECT_EQ("localhost,.local", factory.getNoProxyHosts());

    // No proxy found: the caller's text is emptied.
    lower.set("http://:3128");
    VLLinuxFactory none;
    proxy = "stale";
    EXPECT_FALSE(none.getProxyConfig("url", proxy));
    EXPECT_EQ("", proxy);
}
