#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "TestEnvironmentVariable.h"
#include "TestFolder.h"
#include "VLLinuxFactory.h"
#include "VLLinuxProxyConfig.h"
#include "VLTestLog.h"

namespace {

// GNOME's settings come from GSettings' in-memory backend, chosen before any
// GSettings object exists, so that the tests neither read nor change the
// desktop's own settings.
const bool g_memoryBackend = g_setenv("GSETTINGS_BACKEND", "memory", TRUE);

class VLLinuxProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { VLTestLog::start(); }
  TestEnvironmentVariable lower{"http_proxy", nullptr};
  TestEnvironmentVariable upper{"HTTP_PROXY", nullptr};
  TestEnvironmentVariable desktop{"XDG_CURRENT_DESKTOP", nullptr};
};

// The answer and the log of one reading of the system proxy.
struct ProxyReading {
  bool found;
  std::string proxy;
  std::string log;
};

ProxyReading readProxy() {
  size_t mark = VLTestLog::mark();
  ProxyReading reading;
  reading.proxy = "kept";
  reading.found = GetProxyConfig(reading.proxy);
  reading.log = VLTestLog::since(mark);
  return reading;
}

const char* const kAutomaticRefused = "Automatic proxy configuration is not supported";
const char* const kNoHost = "Unable to retrieve HTTP proxy string";

}  // namespace

TEST_F(VLLinuxProxyTest, TheVariableBecomesWhatLibcurlIsGiven) {
  const struct {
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

TEST_F(VLLinuxProxyTest, FactoryAsksOnceWhateverTheUrlAndThread) {
  lower.set("http://first.example:1234");
  TestEnvironmentVariable exempt("no_proxy", "localhost,.local");
  VLLinuxFactory factory;
  std::vector<std::string> answers(8, "old");
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { factory.getProxyConfig("http://host" + std::to_string(i) + "/", answers[i]); });
  for (std::thread& t : threads) t.join();
  for (const std::string& answer : answers) EXPECT_EQ("first.example:1234", answer);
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

TEST_F(VLLinuxProxyTest, GnomeManualProxyIsTakenAutomaticRefused) {
  ASSERT_TRUE(g_memoryBackend);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  ASSERT_NE(nullptr, schema) << "scripts/setup installs gsettings-desktop-schemas";
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  const struct {
    const char* mode;
    const char* host;
    int port;
    const char* proxy;  // null: no proxy
    const char* warning;
  } cases[] = {
      {"manual", "gnome.example", 3128, "gnome.example:3128", nullptr},
      {"manual", "gnome.example", 0, "gnome.example:80", nullptr},
      {"manual", "", 3128, nullptr, kNoHost},
      {"auto", "gnome.example", 3128, nullptr, kAutomaticRefused},
      {"none", "gnome.example", 3128, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(g_settings_set_string(proxy, "mode", c.mode));
    ASSERT_TRUE(g_settings_set_string(http, "host", c.host));
    ASSERT_TRUE(g_settings_set_int(http, "port", c.port));
    ProxyReading reading = readProxy();
    EXPECT_EQ(c.proxy != nullptr, reading.found) << c.mode << " " << c.host;
    EXPECT_EQ(c.proxy ? c.proxy : "kept", reading.proxy) << c.mode << " " << c.host;
    if (c.warning) EXPECT_NE(std::string::npos, reading.log.find(c.warning)) << c.mode << " " << c.host;
  }
  g_object_unref(http);
  g_object_unref(proxy);
}

TEST_F(VLLinuxProxyTest, KdeProxySettingsAreReadInAKdeSession) {
  TestFolder folder;
  TestEnvironmentVariable config("XDG_CONFIG_HOME", folder.path().c_str());
  TestEnvironmentVariable named("VELORA_KDE_PROXY", "http://env.example:81");
  TestEnvironmentVariable unset("VELORA_UNSET_PROXY", nullptr);
  // GNOME's settings name another proxy: in a KDE session they are not read.
  GSettings* gnome = g_settings_new("org.gnome.system.proxy");
  ASSERT_TRUE(g_settings_set_string(gnome, "mode", "manual"));
  g_object_unref(gnome);
  desktop.set("KDE");
  const struct {
    const char* kioslaverc;  // null: no file
    const char* proxy;       // null: no proxy
    const char* warning;
  } cases[] = {
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://kde.example 8080\n", "kde.example:8080", nullptr},
      {"[General]\nProxyType=1\n[Proxy "
       "Settings][$i]\nProxyType=1\nhttpProxy[$e]=kde.example:3128\n[Other]\nhttpProxy=x\n",
       "kde.example:3128", nullptr},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=\n", nullptr, kNoHost},
      {"[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/proxy.pac\nhttpProxy=kde.example:1\n", nullptr,
       kAutomaticRefused},
      {"[Proxy Settings]\nProxyType=3\n", nullptr, kAutomaticRefused},
      {"[Proxy Settings]\nProxyType=4\nhttpProxy=VELORA_UNSET_PROXY,VELORA_KDE_PROXY\n", "env.example:81", nullptr},
      {"[Proxy Settings]\nProxyType=4\nhttpProxy=VELORA_UNSET_PROXY\n", nullptr, nullptr},
      {"[Proxy Settings]\nProxyType=0\nhttpProxy=kde.example:3128\n", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::remove(folder.file("kioslaverc").c_str());
    if (c.kioslaverc) ASSERT_TRUE(TestFolder::write(folder.file("kioslaverc"), c.kioslaverc));
    ProxyReading reading = readProxy();
    const char* name = c.kioslaverc ? c.kioslaverc : "(no file)";
    EXPECT_EQ(c.proxy != nullptr, reading.found) << name;
    EXPECT_EQ(c.proxy ? c.proxy : "kept", reading.proxy) << name;
    if (c.warning)
      EXPECT_NE(std::string::npos, reading.log.find(c.warning)) << name;
    else
      EXPECT_EQ(std::string::npos, reading.log.find("WARN")) << name << reading.log;
  }
  // A variable of the proxy's own still comes first.
  lower.set("http://variable.example:9");
  ProxyReading reading = readProxy();
  EXPECT_EQ("variable.example:9", reading.proxy);
}
