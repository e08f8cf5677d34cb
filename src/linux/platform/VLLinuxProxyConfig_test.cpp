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

std::string hostOf(const VLProxySettings& s)
{
    return s.hasHost ? s.host : "<none>";
}

}  // namespace

TEST_F(VLLinuxProxyTest, UrlForms)
{
    struct Case
    {
        const char* url;
        const char* host;
        long long port;  // -1: none read
    };
    const Case cases[] = {
        {"http://proxy.example:3128/", "proxy.example", 3128},
        {"proxy.example", "proxy.example", -1},
        {"http://user:secret@proxy.example:8080", "proxy.example", 8080},
        {"http://[::1]:8888/path", "[::1]", 8888},
        {"http://proxy.example:http", "proxy.example", -1},
        {"http://:3128", "", 3128},
    };
    for (const Case& c : cases) {
        VLProxySettings s = VLProxySettingsFromUrl(c.url);
        EXPECT_TRUE(s.available && s.httpEnabled && !s.autoConfigEnabled) << c.url;
        EXPECT_EQ(c.host, hostOf(s)) << c.url;
        EXPECT_EQ(c.port, s.hasPort ? s.port : -1) << c.url;
    }
    EXPECT_FALSE(VLProxySettingsFromUrl("").available);
}

TEST_F(VLLinuxProxyTest, EnvironmentDecides)
{
    std::string proxy;
    lower.set("http://lower.example:3128");
    upper.set("http://upper.example:8080");
    EXPECT_TRUE(GetProxyConfig(proxy));
    EXPECT_EQ("lower.example:3128", proxy);

    lower.set("");
    EXPECT_TRUE(GetProxyConfig(proxy));
    EXPECT_EQ("upper.example:8080", proxy);

    upper.set("http://:8080");
    proxy = "kept";
    EXPECT_FALSE(GetProxyConfig(proxy));
    EXPECT_EQ("kept", proxy);

    upper.set("http://upper.example:99999");
    EXPECT_TRUE(GetProxyConfig(proxy));
    EXPECT_EQ("upper.example:80", proxy);
}

TEST_F(VLLinuxProxyTest, FactoryAsksOnceWhateverTheUrlAndThread)
{
    lower.set("http://first.example:1234");
    VLLinuxFactory factory;
    std::vector<std::string> answers(8, "old");
    std::vector<int> results(8, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] {
            results[i] = factory.getProxyConfig("http://host" + std::to_string(i) + "/", answers[i]);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(1, results[i]);
        EXPECT_EQ("first.example:1234", answers[i]);
    }
    // Later changes are not seen: the answer is read once per process.
    lower.set("http://second.example:1");
    std::string proxy;
    EXPECT_TRUE(factory.getProxyConfig("other", proxy));
    EXPECT_EQ("first.example:1234", proxy);

    // No proxy found: the caller's text is emptied.
    lower.set("http://:3128");
    VLLinuxFactory none;
    proxy = "stale";
    EXPECT_FALSE(none.getProxyConfig("url", proxy));
    EXPECT_EQ("", proxy);
}

TEST_F(VLLinuxProxyTest, GnomeSettingsWhenTheSchemaIsInstalled)
{
    // With no dconf database written, GNOME's defaults apply: mode "none".
    VLProxySettings s = VLProxySettingsFromGnome();
    if (!s.available)
        GTEST_SKIP() << "GNOME proxy schema not installed";
    EXPECT_FALSE(s.autoConfigEnabled && s.httpEnabled);
}
