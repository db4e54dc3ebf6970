#pragma once
// How a verified package is started on this system.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "update/answers.hpp"
#include "update/error.hpp"
#include "update/manifest.hpp"
#include "update/staged.hpp"

namespace hv::update {

inline constexpr std::string_view kRelaunchArgument = "--relaunch";

// The plan for a package at `path`: an installer (`nsis`) runs silently with "/S"; the
// program file (`exe`) replaces the running program and starts with "--relaunch"; disk
// images and installer packages (`dmg`, `pkg`) cannot be started here.
InstallCommand plan_installer(const UpdatePackage& package, const std::filesystem::path& path);

// Carries out the plan with the verified file: `UnsupportedPlatform` for a kind that
// cannot start here, `Io` when the program cannot be replaced or the file not started.
// `program`: the running program's file, which an `exe` package replaces.
std::expected<InstallCommand, UpdateError> launch_installer(VerifiedPackage& package,
                                                            const std::filesystem::path& program);

}  // namespace hv::update
