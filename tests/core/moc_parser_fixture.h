// Shared set-up of the MOC parser tests: a private HOME (for the colour
// cache), no LDraw colour definitions unless a test asks for them, and small
// helpers for writing inputs and checking results.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/partslist/moc_parser.h"
#include "test_support.h"

namespace tessaloom::core {

inline void PrintTo(const MocPart& p, std::ostream* os) {
  *os << "{" << p.part_num << ", " << p.color_name << ", " << p.color_hex << ", " << p.quantity << "}";
}

inline void PrintTo(const ColorEntry& e, std::ostream* os) {
  *os << "{" << e.name << ", " << e.hex << "}";
}

class MocParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    shipped_ldconfig_ = LDCONFIG_PATH;
    LDCONFIG_PATH = dir_ / "no-such-folder" / "LDConfig.ldr";
  }
  void TearDown() override {
    LDCONFIG_PATH = shipped_ldconfig_;
    if (old_home_.empty())
      ::unsetenv("HOME");
    else
      ::setenv("HOME", old_home_.c_str(), 1);
  }

  std::filesystem::path write(const std::string& name, std::string_view content) {
    std::filesystem::path p = dir_ / name;
    test::write_file(p, content);
    return p;
  }
  void use_shipped_ldconfig() { LDCONFIG_PATH = shipped_ldconfig_; }
  void use_ldconfig(std::string_view content) { LDCONFIG_PATH = write("LDConfig-test.ldr", content); }
  void write_colors_json(std::string_view content) {
    test::write_file(home_ / ".tessaloom/cache/colors.json", content);
  }

  // The message of the Error that `fn` throws (fails the test when none).
  static std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not an Error: " << e.what();
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  std::filesystem::path shipped_ldconfig_;
  test::TempDir dir_, home_;
  std::string old_home_;
};

}  // namespace tessaloom::core
