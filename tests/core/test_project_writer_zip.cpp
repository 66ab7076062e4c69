// The streaming ZIP writer: packages read back byte for byte by libzip and by
// Python's zipfile, with the classic records and with every ZIP64 record
// forced on a small package.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/base/error.h"
#include "core/base/zip_writer.h"
#include "project_writer_test_util.h"

namespace tessaloom::test {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view STORED = "Metadata/bytes.bin";

Entries sample_entries() {
  std::string binary;
  for (int i = 0; i < 256 * 8; ++i) binary.push_back(static_cast<char>(i * 7));
  std::string text;
  while (text.size() < 200000)
    text += "          <vertex x=\"" + std::to_string(text.size() % 997) + "\"/>\n";
  return {{"[Content_Types].xml", "<?xml version=\"1.0\"?>\n<Types/>"},
          {"empty", ""},
          {"3D/Objects/p\xc3\xa4rt.model", text},
          {"Metadata/bytes.bin", binary}};
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string hex(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Case {
  const char* name;
  bool force_zip64;
  bool listed_in_reverse;  // the directory lists the entries in another order than written
};

class ZipWriterTest : public ::testing::TestWithParam<Case> {};

TEST_P(ZipWriterTest, ReadsBackExactly) {
  const Case c = GetParam();
  TempDir dir;
  const fs::path path = dir / "package.zip";
  Entries written = sample_entries();
  Entries listed = written;
  if (c.listed_in_reverse) std::reverse(listed.begin(), listed.end());
  {
    core::ZipWriter zip(path, c.force_zip64);
    for (const auto& [name, data] : written) {
      // Compressed data (a picture) is stored as it is; the rest is deflated.
      if (name == STORED)
        zip.add(name, core::stored_entry(data));
      else
        zip.add(name, data);
    }
    std::vector<std::string> order;
    for (const auto& e : listed) order.push_back(e.first);
    zip.finish(c.listed_in_reverse ? order : std::vector<std::string>{});
  }

  EXPECT_EQ(core::detail::read_zip_entries(path), listed);

  const nlohmann::json got = nlohmann::json::parse(
      run_command("python3 -c " +
                  shell_quote("import json, sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "assert z.testzip() is None\n"
                              "print(json.dumps([[i.filename, z.read(i).hex(), i.compress_type]"
                              " for i in z.infolist()]))\n") +
                  " " + shell_quote(path.string())));
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& [name, data] : listed) expected.push_back({name, hex(data), name == STORED ? 0 : 8});
  EXPECT_EQ(got, expected);

  // The ZIP64 records are there exactly when forced: the end record and its
  // locator, and sizes moved out of the first local header.
  const std::string bytes = file_bytes(path);
  EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)) != std::string::npos, c.force_zip64);
  EXPECT_EQ(bytes.find(std::string("PK\x06\x07", 4)) != std::string::npos, c.force_zip64);
  EXPECT_EQ(bytes.substr(18, 8) == std::string(8, '\xff'), c.force_zip64);
}

INSTANTIATE_TEST_SUITE_P(Records, ZipWriterTest,
                         ::testing::Values(Case{"Classic", false, false}, Case{"Zip64", true, false},
                                           Case{"Zip64ListedInAnotherOrder", true, true},
                                           Case{"ClassicListedInAnotherOrder", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZipWriter, DirectoryMustListEveryEntryOnce) {
  TempDir dir;
  for (const std::vector<std::string>& order :
       {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b", "c"},
        std::vector<std::string>{"a", "a"}}) {
    core::ZipWriter zip(dir / "package.zip");
    zip.add("a", "1");
    zip.add("b", "2");
    EXPECT_THROW(zip.finish(order), core::Error);
  }
}

}  // namespace
}  // namespace tessaloom::test
