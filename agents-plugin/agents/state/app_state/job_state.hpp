// The plug-in's state as a blocking job reaches it through the application,
// and the text of a job that failed to join.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/api/app.hpp"

namespace agents_plugin {

class AppState;

// The plug-in's state inside a blocking job: its absence is a fault of the
// application's start, thrown (std::runtime_error "state not managed for
// field `state` on command `<command>`"), so the job fails to join.
std::shared_ptr<AppState> job_state(api::App& app, std::string_view command);

// "state not managed for field `state` on command `<command>`".
std::string state_not_managed(std::string_view command);

// "<command> task failed to join: <what>".
std::string join_failure(std::string_view command, std::string_view what);

}  // namespace agents_plugin
