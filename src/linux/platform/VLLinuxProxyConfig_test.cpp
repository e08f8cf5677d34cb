#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "VLLinuxFactory.h"
#include "VLLinuxProxyConfig.h"
#include "VLTestLog.h"

namespace {

class VLLinuxProxyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { VLTestLog::start(); }
    void TearDown() override
    {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
    }
};

std::string hostOf(const VLProxySettings& s)
{
    return s.hasHost ? s.host : "<none>";
}

}  // namespace

TEST_F(VLLinuxProxyTest, UrlForms)
{
    VLProxySettings s = VLProxySettingsFromUrl("http://proxy.example:3128/");
    EXPECT_TRUE(s.available);
    EXPECT_TRUE(s.httpEnabled);
    EXPECT_FALSE(s.autoConfigEnabled);
    EXPECT_EQ("proxy.example", hostOf(s));
    EXPECT_TRUE(s.hasPort);
    EXPECT_EQ(3128, s.port);

    s = VLProxySettingsFromUrl("proxy.example");
    EXPECT_EQ("proxy.example", hostOf(s));
    EXPECT_FALSE(s.hasPort);

    s = VLProxySettingsFromUrl("http://user:secret@proxy.example:8080");
    EXPECT_EQ("proxy.example", hostOf(s));
    EXPECT_EQ(8080, s.port);

    s = VLProxySettingsFromUrl("http://[::1]:8888/path");
    EXPECT_EQ("[::1]", hostOf(s));
    EXPECT_EQ(8888, s.port);

    s = VLProxySettingsFromUrl("http://proxy.example:http");
    EXPECT_EQ("proxy.example", hostOf(s));
    EXPECT_FALSE(s.hasPort);

    s = VLProxySettingsFromUrl("http://:3128");
    EXPECT_EQ("", hostOf(s));

    EXPECT_FALSE(VLProxySettingsFromUrl("").available);
}

TEST_F(VLLinuxProxyTest, EnvironmentDecides)
{
    std::string proxy;
    setenv("http_proxy", "http://lower.example:3128", 1);
    setenv("HTTP_PROXY", "http://upper.example:8080", 1);
    EXPECT_TRUE(GetProxyConfig(proxy));
    EXPECT_EQ("lower.example:3128", proxy);

    setenv("http_proxy", "", 1);
    EXPECT_TRUE(GetProxyConfig(proxy));
    EXPECT_EQ("upper.example:8080", proxy);

    setenv("HTTP_PROXY", "http://:8080", 1);
    proxy = "kept";
    EXPECT_FALSE(GetProxyConfig(proxy));
    EXPECT_EQ("kept", proxy);

    setenv("HTTP_PROXY", "http://upper.example:99999", 1);
    EXPECT_TRUE(GetProxyConfig(proxy));
    EXPECT_EQ("upper.example:80", proxy);
}

TEST_F(VLLinuxProxyTest, FactoryAsksOnceWhateverTheUrlAndThread)
{
    setenv("http_proxy", "http://first.example:1234", 1);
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
    setenv("http_proxy", "http://second.example:1", 1);
    std::string proxy;
    EXPECT_TRUE(factory.getProxyConfig("other", proxy));
    EXPECT_EQ("first.example:1234", proxy);
}

TEST_F(VLLinuxProxyTest, NoProxyEmptiesTheCallersText)
{
    setenv("http_proxy", "http://:3128", 1);
    VLLinuxFactory factory;
    std::string proxy = "stale";
    EXPECT_FALSE(factory.getProxyConfig("url", proxy));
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
