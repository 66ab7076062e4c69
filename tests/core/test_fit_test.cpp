// The fit test: five allowances of a brick and a plate in one row, every
// pair converted with its own allowance, ready to slice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "core/base/error.h"
#include "core/project3mf/fit_test.h"
#include "core/project3mf/project_writer_internal.h"
#include "test_support.h"

using namespace tessaloom::core;
using tessaloom::test::check_plates;
using tessaloom::test::data_dir;
using tessaloom::test::read_file;
using tessaloom::test::TempDir;
namespace fs = std::filesystem;

TEST(FitTest, Names) {
  EXPECT_EQ(fit_test_name("3003", -0.1), "3003 at -0.10 mm");
  EXPECT_EQ(fit_test_name("3022", 0.05), "3022 at +0.05 mm");
  EXPECT_EQ(fit_test_name("3003", 0.0), "3003 at 0.00 mm");
  EXPECT_EQ(fit_test_name("3003", -0.0001), "3003 at 0.00 mm");
}

TEST(FitTest, AProjectOfFivePairsInARow) {
  TempDir dir;
  LdrawOptions low_res;
  low_res.high_res_primitives = false;
  low_res.stud_allowance_mm = 0.2;  // the test's own allowances replace it
  const FitTestResult r =
      write_fit_test(dir / "out", SlicerVariant::ORCA, data_dir() / "ldraw", low_res, dir / "cache");
  EXPECT_EQ(r.project, dir / "out" / "fit_test_orca.3mf");
  ASSERT_EQ(r.pictures.size(), 1u);
  EXPECT_EQ(r.pictures[0].part_count, 10u);

  // Ready to slice: one plate, gaps and margins kept, the row in the middle.
  const nlohmann::json got = check_plates(r.project);
  EXPECT_EQ(got["problems"], nlohmann::json::array());
  EXPECT_EQ(got["plates"], nlohmann::json::parse("[[1, 10]]"));
  EXPECT_EQ(got["off_centre"], nlohmann::json::array());

  // Named by allowance, left to right; each from its own conversion.
  const std::string settings = detail::read_zip_entry(r.project, "Metadata/model_settings.config").value();
  std::size_t at = 0;
  for (const double allowance : FIT_TEST_ALLOWANCES) {
    for (const char* part : FIT_TEST_PARTS) {
      const std::string name = "value=\"" + fit_test_name(part, allowance) + "\"";
      const std::size_t found = settings.find(name, at);
      ASSERT_NE(found, std::string::npos) << name;
      at = found;
    }
  }
  std::set<std::string> bricks;
  for (const auto& e : fs::recursive_directory_iterator(dir / "cache"))
    if (e.path().filename() == "3003.stl") bricks.insert(read_file(e.path()));
  EXPECT_EQ(bricks.size(), FIT_TEST_ALLOWANCES.size());
}

TEST(FitTest, ALibraryWithoutThePartsSaysWhich) {
  TempDir dir;
  fs::create_directories(dir / "ldraw" / "parts");
  fs::create_directories(dir / "ldraw" / "p");
  try {
    write_fit_test(dir / "out", SlicerVariant::BAMBU, dir / "ldraw", {}, dir / "cache");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("The fit test needs part 3003 from the LDraw library"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "fit_test_bambu.3mf"));
}
