#pragma once
// Command bodies of session control: the host's decisions, unattended access and the
// operator's connection. Each takes the call's arguments and answers with JSON or the
// user text that refuses the call.
#include <expected>
#include <string>

#include "core/json.hpp"
#include "desktop/commands/args.hpp"
#include "desktop/state/app_handle.hpp"

namespace hv::desktop {

using CommandAnswer = std::expected<core::JsonValue, std::string>;

CommandAnswer get_client_status_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer accept_connection_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer reject_connection_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer update_connection_permissions_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer disconnect_connection_command(const AppHandle& app, const CommandArgs& args);

CommandAnswer enable_unattended_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer disable_unattended_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer get_unattended_status_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer get_unattended_notice_command(const AppHandle& app, const CommandArgs& args);

CommandAnswer connect_to_device_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer cancel_connection_request_command(const AppHandle& app, const CommandArgs& args);
CommandAnswer disconnect_viewer_session_command(const AppHandle& app, const CommandArgs& args);

}  // namespace hv::desktop
