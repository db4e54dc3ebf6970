/*
 * Maps a package kind to a start plan and then carries the plan out on the checked file. The plan
 * is pure data, and an empty command in it marks a kind that cannot start here.
 */
#include "update/installer.hpp"

namespace hv::update {

InstallCommand plan_installer(const UpdatePackage& package, const std::filesystem::path& path) {
  const std::string text = path.string();
  switch (package.kind) {
    case PackageKind::Nsis:
      return {"linux-nsis", text, {"/S"}, text, "NSIS sessiz kurulum (/S)"};
    case PackageKind::Exe:
      // The command is the staged path for now; launch_installer changes it once the file has
      // moved.
      return {"linux-exe",
              text,
              {std::string(kRelaunchArgument)},
              text,
              "Taşınabilir program dosyası: çalışan programın yerine konur"};
    case PackageKind::Dmg:
    case PackageKind::Pkg:
      break;
  }
  return {"unsupported", "", {}, text, "Bu paket bu işletim sisteminde çalıştırılamaz"};
}

std::expected<InstallCommand, UpdateError> launch_installer(VerifiedPackage& package,
                                                            const std::filesystem::path& program) {
  InstallCommand plan = plan_installer(package.package(), package.path());
  if (plan.command.empty())
    return std::unexpected(UpdateError::of(UpdateErrorKind::UnsupportedPlatform));
  // Replacing comes before starting, because start() takes the file's path and working folder from
  // where it lies at that moment.
  if (package.package().kind == PackageKind::Exe) {
    if (auto replaced = package.replace_program(program); !replaced)
      return std::unexpected(replaced.error());
    // replace_program has changed path() to the program's own path, so the command is read again;
    // package_path keeps the staged one.
    plan.command = package.path().string();
  }
  if (auto started = package.start(plan.args); !started)
    return std::unexpected(UpdateError::io(std::errc::io_error, started.error()));
  return plan;
}

}  // namespace hv::update
