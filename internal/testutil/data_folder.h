// The data folder a test holds, and what a store beneath it must withstand.
//
//   ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
//   ASSERT_NO_FATAL_FAILURE(testutil::ForEachPlantAt(file, victim, "theirs", [&](const std::string& error) {
//     EXPECT_THAT(Save(data).error().Message(), HasSubstr(error));
//   }));
//   ASSERT_TRUE(testutil::SwapHeldFolder(data, tmp.Join("moved")));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace molvek::testutil {

// Makes path (and its missing parents) a private folder and holds it as this process's data
// folder, as start-up does.
testing::AssertionResult HoldPrivateDataFolder(std::string_view path);

// Puts at path in turn what a store must refuse to use there: a link to victim, then, as root
// only (giving a file away needs it), a file of `theirs` owned by another user. check runs after
// each with the error that names path ("<path> is a symbolic link", "<path> is owned by another
// user"), and the plant is removed after it. Stops at a fatal failure: wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void ForEachPlantAt(const std::string& path, const std::string& victim, std::string_view theirs,
                    const std::function<void(const std::string& error)>& check);

// The ways a test meets a store in the held data folder, a row each: "swapped" (the folder
// renamed and another put in its place; err is empty, the folder held is used), "planted link"
// (err " is a symbolic link") and, as root only, "another user's file" (err " is owned by
// another user"); err follows the refused path in the error.
struct HeldFolderRow {
  std::string name, err;
};
std::vector<HeldFolderRow> HeldFolderRows();

// Renames the held folder at path to moved and makes a fresh folder at path, the swap another
// user could make: what is held open must not follow the name.
testing::AssertionResult SwapHeldFolder(const std::string& path, const std::string& moved);

}  // namespace molvek::testutil
