// The client of the OCR worker: one long-lived molvek-ocr-worker process for the whole program,
// spoken to in JSON lines, one action at a time.
//
//   JSONMap req{{"action", "recognize"}, {"path", "/w/shot.png"}, {"includeBoxes", false},
//               {"maxTextChars", std::uint64_t{12000}}, {"table", false}};
//   base::Result<JSONValue> out = RunOCRWorker(ctx, std::move(req), std::chrono::seconds(600), "OCR recognition");
//   JSONMap status = OCRStatus();   // never starts or asks a worker
//
// The worker is started on the first action that needs it, with the single argument
// "ocr-worker", this program's environment and working folder, and its standard error on this
// program's. Each request carries the next number of a process-wide counter (1, 2, 3, ...); only
// output lines holding "__MOLVEK_OCR_JSON__" with that id count as the reply. After a failed
// request, a time-out or a cancellation the worker is killed, and the next action starts a new
// one. Nothing stops the worker at the program's end: it sees its input close and exits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {

inline constexpr std::string_view kOCRReplyMarker = "__MOLVEK_OCR_JSON__";
inline constexpr std::string_view kOCRWorkerEnv = "MOLVEK_OCR_WORKER_EXE";

// MOLVEK_OCR_WORKER_EXE when it is set (it must name something that is not a folder), else
// molvek-ocr-worker in the program's own folder.
base::Result<std::string> OCRWorkerExecutable();
// The worker can be found; starts nothing.
bool OCRWorkerAvailable();

// One worker action: waits for the action gate, then sends `request` (the id is added) and
// returns the reply's result. `timeout` bounds the wait for the gate and the request together
// and ends in "<label> timed out after <n> seconds"; a cancelled ctx ends in "<label>
// cancelled", each only once the interrupted request has ended. Every other failure is the
// client's or the worker's own text. `clock` measures the time-out. `page`: a descriptor of the
// image a "recognize" reads, handed to the worker open (its "path" then only names it); -1:
// none, the worker opens "path" itself.
base::Result<JSONValue> RunOCRWorker(const base::Context& ctx, JSONMap request, std::chrono::seconds timeout,
                                     std::string_view label, const base::Clock& clock = base::SystemClock(),
                                     int page = -1);

// The host-side status record: whether the worker can be found, whether it has answered, and
// the engine facts it reported.
JSONMap OCRStatus();

// Test seams. The folder the worker is looked for in when the variable is not set (nullptr
// restores the program's own folder).
void SetOCRBinDirForTest(std::function<std::string()> bin_dir);
// Kills the worker and returns every piece of client state to its start.
void ResetOCRWorkerClientForTest();

}  // namespace molvek::tools
