// The python-runtime. methods: prepare a runtime ahead of the first tool call, read its
// status, give it up.
//
//   protocol::Response r = HandlePythonRuntime(*rt, req);   // req.Method "python-runtime.status"
//   // result {"snapshot":null} before any prepare
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/protocol/envelope.h"
#include "internal/pythonruntime/runtime.h"

namespace molvek::pythonruntime {

inline constexpr std::array<std::string_view, 3> kMethodNames = {
    "python-runtime.prepare", "python-runtime.status", "python-runtime.abandon"};

// The member's text when the parameters are an object whose member is a JSON string; "" else.
std::string requestString(const protocol::Request& req, std::string_view key);

protocol::Response HandlePythonRuntime(Runtime& runtime, const protocol::Request& req);

}  // namespace molvek::pythonruntime
