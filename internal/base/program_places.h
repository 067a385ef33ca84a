#pragma once

#include <string>
#include <vector>

namespace molvek::base {

// What of the host a program needs to run, for a sandbox to show read-only: its own install
// (the package folder beneath node_modules, all of an npx run's folder, the prefix of a bin
// folder unless that is a place of the home itself), the same for where its links lead, and the interpreter its first line names, found
// on the PATH of env. Never the home, what holds it, or "/". packages_only: a file that lies in
// no package and no prefix (a version manager's shim) shows nothing rather than its own folder,
// which would show the program without what it runs.
//
//   for (std::string& p : ProgramPlaces("/home/me/.nvm/versions/node/v22/bin/npx", env)) shown.push_back(p);
std::vector<std::string> ProgramPlaces(const std::string& program, const std::vector<std::string>& env,
                                       bool packages_only = false);

// The install a program file lies in, as ProgramPlaces takes it; empty when there is none that
// fits.
std::string InstallOf(const std::string& file, bool packages_only = false);

}  // namespace molvek::base
