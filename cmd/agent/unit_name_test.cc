#include "cmd/agent/unit_name.h"

#include <gtest/gtest.h>

namespace zembrant::agent {
namespace {

TEST(UnitNameTest, PlainNamesGetTheServiceSuffixWhenTheyHaveNoType) {
  struct {
    std::string in, want;
  } cases[] = {
      {"nginx", "nginx.service"},
      {"nginx.service", "nginx.service"},
      {"cron.timer", "cron.timer"},
      {"getty@tty1", "getty@tty1.service"},
      {"getty@tty1.service", "getty@tty1.service"},
      {"systemd-journald.socket", "systemd-journald.socket"},
      {"php7.4-fpm", "php7.4-fpm.service"},
      {"dev-sda1.device", "dev-sda1.device"},
      {"a:b_c\\x2d", "a:b_c\\x2d.service"},
  };
  for (const auto& c : cases) {
    auto got = UnitName(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(UnitNameTest, AnythingElseIsRefusedWithTheReason) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", "invalid unit name \"\": empty"},
      {"../etc/passwd", "invalid unit name \"../etc/passwd\": only letters, digits and \":-_.\\@\" are allowed"},
      {"a b", "invalid unit name \"a b\": only letters, digits and \":-_.\\@\" are allowed"},
      {"nginx\n", "invalid unit name \"nginx\\n\": only letters, digits and \":-_.\\@\" are allowed"},
      {"*", "invalid unit name \"*\": only letters, digits and \":-_.\\@\" are allowed"},
      {"-nginx", "invalid unit name \"-nginx\": it must not begin with \"-\" or \".\""},
      {".service", "invalid unit name \".service\": it must not begin with \"-\" or \".\""},
      {"getty@", "invalid unit name \"getty@\": a template needs an instance after \"@\""},
      {"getty@.service", "invalid unit name \"getty@.service\": a template needs an instance after \"@\""},
      {"@x", "invalid unit name \"@x\": nothing before \"@\""},
      {"a@b@c", "invalid unit name \"a@b@c\": more than one \"@\""},
      {std::string(250, 'a'), "invalid unit name \"" + std::string(250, 'a') + "\": longer than 255 characters"},
      {"caf\xC3\xA9", "invalid unit name \"café\": only letters, digits and \":-_.\\@\" are allowed"},
  };
  for (const auto& c : cases) {
    auto got = UnitName(c.in);
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_TRUE(UnitName(std::string(247, 'a')));  // 247 + ".service" = 255
}

TEST(UnitNameTest, ServicePatterns) {
  struct {
    std::vector<std::string> patterns;
    std::string unit;
    bool allowed;
  } cases[] = {
      {{}, "nginx.service", true},
      {{}, "getty@tty1.service", true},
      {{}, "reboot.target", false},
      {{}, "tmp.mount", false},
      {{}, "systemd-journald.socket", false},
      {{"nginx"}, "nginx.service", true},
      {{"nginx"}, "ssh.service", false},
      {{"web-*"}, "web-1.service", true},
      {{"web-*"}, "web-1.socket", false},
      {{"*"}, "reboot.target", false},  // "*" is every service, not every unit
      {{"*.target"}, "reboot.target", true},
      {{"getty@*"}, "getty@tty1.service", true},
      {{"app-?.service"}, "app-1.service", true},
      {{"app-[ab].service"}, "app-c.service", false},
      {{"x\\x2dy"}, "x\\x2dy.service", true},  // a backslash is itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceAllowed(c.unit, c.patterns), c.allowed) << c.unit << " " << testing::PrintToString(c.patterns);
  }
  EXPECT_EQ(ServicePattern("web-*").value(), "web-*.service");
  EXPECT_EQ(ServicePattern("*.mount").value(), "*.mount");
  EXPECT_EQ(ServicePattern("").error().Text(), "an empty service pattern matches no unit");
}

}  // namespace
}  // namespace zembrant::agent
