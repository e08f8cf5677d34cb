#include <gtest/gtest.h>

#include <functional>

#include "VLProxySettings.h"
#include "VLTestLog.h"

TEST(VLProxyDecision, DecisionsInOrderWithTheirLogLines) {
  VLTestLog::start();
  auto manual = [](VLProxySettings& s) {
    s.available = s.httpEnabled = s.hasHost = true;
    s.host = "proxy.local";
  };
  const struct {
    const char* name;
    std::function<void(VLProxySettings&)> set;
    const char* proxy;  // null: no proxy, the caller's text kept
    const char* logged;
  } cases[] = {
      {"nothing", [](VLProxySettings&) {}, nullptr, "WARN  desktop - Unable to retrieve proxy configuration"},
      {"automatic",
       [&](VLProxySettings& s) {
         manual(s);
         s.autoConfigEnabled = true;
       },
       nullptr, "Automatic proxy configuration is not supported"},
      {"off",
       [&](VLProxySettings& s) {
         manual(s);
         s.httpEnabled = false;
       },
       nullptr, ""},
      {"empty host",
       [&](VLProxySettings& s) {
         manual(s);
         s.host = "";
         s.hasPort = true;
         s.port = 3128;
       },
       nullptr, "Unable to retrieve HTTP proxy string"},
      {"no port", manual, "proxy.local:80", "DEBUG desktop - HTTP proxy found : proxy.local:80"},
      {"port out of range",
       [&](VLProxySettings& s) {
         manual(s);
         s.hasPort = true;
         s.port = 65536;
       },
       "proxy.local:80", "found"},
      {"port",
       [&](VLProxySettings& s) {
         manual(s);
         s.hasPort = true;
         s.port = 65535;
       },
       "proxy.local:65535", "found"},
      // The credentials reach libcurl but never the log.
      {"credentials",
       [&](VLProxySettings& s) {
         manual(s);
         s.credentials = "user:secret";
       },
       "http://user:secret@proxy.local:80", "found : http://(credentials)@proxy.local:80"},
      {"socks",
       [&](VLProxySettings& s) {
         manual(s);
         s.scheme = "socks5h";
       },
       "socks5h://proxy.local:1080", "found"},
  };
  for (const auto& c : cases) {
    VLProxySettings settings;
    c.set(settings);
    std::string proxy = "before";
    size_t mark = VLTestLog::mark();
    EXPECT_EQ(c.proxy != nullptr, VLDecideProxy(settings, proxy)) << c.name;
    std::string log = VLTestLog::since(mark);
    EXPECT_EQ(c.proxy ? c.proxy : "before", proxy) << c.name;
    EXPECT_NE(std::string::npos, log.find(c.logged)) << c.name << ": " << log;
    EXPECT_EQ(std::string::npos, log.find("secret")) << c.name;
    if (!*c.logged) EXPECT_EQ("", log) << c.name;
  }
}
