#include "ovra_sync/internal/paths.h"

#include <gtest/gtest.h>

#include <vector>

namespace ovra_sync::engine {
namespace {

EngineMapping mapping(std::optional<std::string> folder_id, std::filesystem::path local,
                      std::vector<std::string> excluded = {}, bool enabled = true) {
  EngineMapping m;
  m.id = "m";
  m.folder_id = std::move(folder_id);
  m.local_path = std::move(local);
  m.enabled = enabled;
  m.excluded_local_paths = std::move(excluded);
  return m;
}

TEST(RemotePathToLocalTest, WithoutMappingsUsesSyncRoot) {
  EXPECT_EQ(remote_path_to_local("/sync", {}, nullptr, "F1", "A/B"), "/sync/A/B");
  const std::vector<EngineMapping> ms{mapping(std::nullopt, "/all")};
  EXPECT_EQ(remote_path_to_local("/sync", ms, nullptr, "F1", "A/B"), "/sync/A/B");
}

TEST(RemotePathToLocalTest, WholeAccountMappingUsesItsFolder) {
  const std::vector<EngineMapping> ms{mapping(std::nullopt, "/all")};
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[0], "F1", "A/B"), "/all/A/B");
}

TEST(RemotePathToLocalTest, FolderMappingDropsOnlyTheFirstPiece) {
  const std::vector<EngineMapping> ms{mapping("F", "/work")};
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[0], "F", "Top"), "/work");
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[0], "G", "Top/Sub/Deep"), "/work/Sub/Deep");
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[0], "G", "Top"), "/work");
  // The mapped folder itself is returned as is, whatever its remote path.
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[0], "F", "Top/Sub"), "/work");
}

TEST(RemotePathToLocalTest, NestedMappedFolderDropsThePiecesDownToIt) {
  // Top/Mid is mapped to /work; a whole-account mapping covers the rest.
  const std::vector<EngineMapping> ms{mapping(std::nullopt, "/all"), mapping("MID", "/work")};
  const std::vector<std::string> mid{"MID", "TOP"};
  const std::vector<std::string> sub{"SUB", "MID", "TOP"};
  const std::vector<std::string> deep{"DEEP", "SUB", "MID", "TOP"};
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[0], "TOP", "Top", {{"TOP"}}), "/all/Top");
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[1], "MID", "Top/Mid", mid), "/work");
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[1], "SUB", "Top/Mid/Sub", sub), "/work/Sub");
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[1], "DEEP", "Top/Mid/Sub/De:ep", deep),
            "/work/Sub/De_ep");
  // A mapped top-level folder: the same as without the ancestors.
  const std::vector<EngineMapping> top{mapping("TOP", "/t")};
  EXPECT_EQ(remote_path_to_local("/sync", top, &top[0], "MID", "Top/Mid", mid), "/t/Mid");
  // Ancestors that do not name the mapped folder fall back to dropping the first piece.
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[1], "X", "A/B/C", {{"X", "Y"}}), "/work/B/C");
}

// A mapping saved without a local folder (a managed sync folder): its folders keep their places in
// the sync root, the mapped folder and what lies below it alike.
TEST(RemotePathToLocalTest, MappingWithoutALocalFolderUsesTheSyncRoot) {
  const std::vector<EngineMapping> ms{mapping(std::nullopt, "/all", {}, false), mapping("F", "")};
  const std::vector<std::string> sub{"S", "F", "T"};
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[1], "F", "Top/Fotos", {{"F", "T"}}),
            "/sync/Top/Fotos");
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[1], "S", "Top/Fotos/Sub", sub),
            "/sync/Top/Fotos/Sub");
  EXPECT_EQ(remote_path_to_local("/sync", ms, &ms[1], "F", "Fotos"), "/sync/Fotos");
}

TEST(RemotePathToLocalTest, PiecesAreSanitised) {
  EXPECT_EQ(remote_path_to_local("/sync", {}, nullptr, "F", "a:b/CON/x?.txt/end."),
            "/sync/a_b/_CON/x_.txt/end_");
  // ".." cannot climb out of the sync root.
  EXPECT_EQ(remote_path_to_local("/sync", {}, nullptr, "F", "../.."), "/sync/._/._");
  // An empty piece stays an empty component, as a plain split gives it.
  EXPECT_EQ(remote_path_to_local("/sync", {}, nullptr, "F", "A//B").lexically_normal(),
            "/sync/A/B");
}

struct ExclusionCase {
  std::filesystem::path path;
  bool excluded;
};

class MappingExclusionsTest : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(MappingExclusionsTest, Matches) {
  const std::vector<EngineMapping> ms{
      mapping("F", "/work", {"/Temp/", "", "///", "build/out", "Cache"}),
      mapping("G", "/work/nested", {"Deep/skip"}),
      mapping("H", "/other", {"Temp"}, /*enabled=*/false),
  };
  EXPECT_EQ(mapping_exclusions_for_path(GetParam().path, ms), GetParam().excluded)
      << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MappingExclusionsTest,
    ::testing::Values(ExclusionCase{"/work/Temp", true},                 // /Temp/ acts as Temp
                      ExclusionCase{"/work/Temp/a.txt", true},           //
                      ExclusionCase{"/work/Projects/Temp/b.txt", true},  // any component
                      ExclusionCase{"/work/Tempo/a.txt", false},         // whole components only
                      ExclusionCase{"/work/temp/a.txt", false},          // case-sensitive
                      ExclusionCase{"/work/build/out", true},            // multi-part: whole rest
                      ExclusionCase{"/work/build/out/x.o", true},        // ... or a prefix
                      ExclusionCase{"/work/build/outer", false},         //
                      ExclusionCase{"/work/src/build/out", false},       // anchored at the mapping
                      ExclusionCase{"/work", false},                     // nothing below
                      ExclusionCase{"/work/a.txt", false},               // "" and "///" skip
                      ExclusionCase{"/work//Cache/", true},              // component-wise
                      ExclusionCase{"/work/nested/Deep/skip/f", true},   // nested mapping's own
                      ExclusionCase{"/other/Temp/a.txt", false},         // disabled mapping
                      ExclusionCase{"/elsewhere/Temp", false},           // outside every mapping
                      ExclusionCase{"/workshop/Temp", false}));          // prefix is per component

TEST(FolderPathTextTest, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(path_text("/a/\xC3\xA4"), "/a/\xC3\xA4");
  EXPECT_EQ(path_text("/a/\xFF"), "/a/\xEF\xBF\xBD");
  EXPECT_EQ(path_text("x\xE2\x82y"), "x\xEF\xBF\xBDy");  // truncated sequence: one U+FFFD
  EXPECT_EQ(path_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace ovra_sync::engine
