// The import review route group (/v1/import-review/*, local mode): archive extraction, package
// snapshots and the review records of the server's one import review service, with their
// decisions and materialisation.
//
//   auto* svc = importReviewOrError(w, eng, service);   // 409 import_review_unavailable
//   if (!svc) return;
//   writeImportReviewError(w, err);                     // by the error's import review code
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/http_server.h"

namespace molvek::engine {
class Engine;
}
namespace molvek::importreview {
class Service;
}

namespace molvek::transport::httpserver {

// The service; nullptr once 409 import_review_unavailable "import review is unavailable in
// stateless mode" was answered (a stateless engine, or no service).
importreview::Service* importReviewOrError(base::ResponseWriter& w, const engine::Engine& eng,
                                           importreview::Service* service);

// An import review failure: its code's status (400, 404, 409, 410, 413, 422) with the code and
// the error's text; a path too long for the system 400 invalid_request "path is too long";
// an archive this host cannot read (its zip reader not loaded) 503 zip_reader_unavailable;
// anything else 500 import_review_error.
void writeImportReviewError(base::ResponseWriter& w, const base::Error& err);
// Answers 503 zip_reader_unavailable, naming the library, when err is this host's want of the
// zip reader; false otherwise.
bool writeZipReaderUnavailable(base::ResponseWriter& w, const base::Error& err);

// A path no system call can take: PATH_MAX bytes or more, or a name longer than NAME_MAX
// ("path is too long"), or one holding NUL ("path holds a NUL byte"). True once 400
// invalid_request with that text was answered for the first such path.
bool refuseUnusablePaths(base::ResponseWriter& w, std::initializer_list<std::string_view> paths);

// A materialisation destination must lie strictly inside one of the folders of its kind: the
// agents folders for "agent", the skill folders for "skill". Other kinds are left to the
// service, which finds no review of them. False once 400 STORE_PATH_NOT_ALLOWED was answered.
bool checkMaterializeDestination(base::ResponseWriter& w, const engine::Engine& eng, std::string_view kind,
                                 std::string_view destination);
// path, resolved, lies strictly beneath one of the resolved bases (never a base itself).
bool pathStrictlyWithin(std::string_view path, const std::vector<std::string>& bases);

}  // namespace molvek::transport::httpserver
