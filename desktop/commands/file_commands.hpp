#pragma once
// The front end's file-transfer and folder-browsing commands. Each body holds the
// transfer state's lock only around its change of the manager and never while it sends.
#include <expected>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "desktop/frontend/ui_payloads.hpp"
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

class AppState;

bool files_permitted(AppState& state);
// The guard of the operator-only commands.
std::expected<void, std::string> require_files_permission(AppState& state);
// Sends one control frame to the host as the operator.
std::expected<void, std::string> send_file_control(AppState& state, core::ByteView frame);

std::expected<std::vector<TransferRecord>, std::string> upload_files(
    const AppHandle& app, const std::vector<std::string>& paths, const std::string& remote_dir);
std::expected<std::vector<TransferRecord>, std::string> download_files(
    const AppHandle& app, const std::vector<std::string>& remote_paths,
    const std::string& local_dir);
std::expected<TransferRecord, std::string> start_file_send(const AppHandle& app);
std::expected<TransferRecord, std::string> accept_file_transfer(const AppHandle& app,
                                                                const std::string& id);
std::expected<void, std::string> reject_file_transfer(const AppHandle& app, const std::string& id);
std::expected<void, std::string> cancel_file_transfer(const AppHandle& app, const std::string& id);
std::expected<std::vector<TransferRecord>, std::string> list_file_transfers(const AppHandle& app);
// The request id; the answer comes as `remote-dir`.
std::expected<std::string, std::string> list_remote_dir(const AppHandle& app,
                                                        const std::string& path);

}  // namespace hv::desktop
