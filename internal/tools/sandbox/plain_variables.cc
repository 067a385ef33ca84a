#include "internal/tools/sandbox/plain_variables.h"

#include <algorithm>
#include <iterator>

namespace molvek::tools::sandbox {
namespace {

// Each names a place, a choice of language or terminal, or a toolchain's own folder or version:
// none is a credential, and a command that misses one behaves unlike the user's own shell.
constexpr std::string_view kPlainVariables[] = {
    // Where the user and their programs are.
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "TMP", "TEMP", "PWD", "OLDPWD", "SHLVL", "HOSTNAME",
    "MANPATH", "INFOPATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
    "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
    // Language, time and terminal.
    "LANG", "LANGUAGE", "TZ", "TERM", "COLORTERM", "COLUMNS", "LINES", "NO_COLOR", "FORCE_COLOR", "CLICOLOR",
    "CLICOLOR_FORCE", "EDITOR", "VISUAL", "PAGER", "LESSCHARSET", "CI",
    // The toolchains' folders and versions.
    "GOPATH", "GOROOT", "GOBIN", "GOCACHE", "GOMODCACHE", "GOTOOLCHAIN", "GO111MODULE", "CGO_ENABLED",
    "CARGO_HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN", "CARGO_TARGET_DIR", "RUST_BACKTRACE",
    "JAVA_HOME", "GRADLE_USER_HOME", "MAVEN_HOME", "M2_HOME", "SDKMAN_DIR",
    "NVM_DIR", "NVM_BIN", "NVM_INC", "NODE_PATH", "NODE_ENV", "PNPM_HOME", "BUN_INSTALL", "VOLTA_HOME",
    "DENO_DIR", "DENO_INSTALL",
    "PYENV_ROOT", "PYENV_VERSION", "PYENV_SHELL", "VIRTUAL_ENV", "CONDA_PREFIX", "CONDA_DEFAULT_ENV",
    "CONDA_EXE", "CONDA_SHLVL", "PIPX_HOME", "PIPX_BIN_DIR", "POETRY_HOME", "UV_CACHE_DIR", "PYTHONPATH",
    "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTHONIOENCODING",
    "GEM_HOME", "GEM_PATH", "RBENV_ROOT", "RBENV_VERSION", "ASDF_DIR", "ASDF_DATA_DIR",
    "DOTNET_ROOT", "NUGET_PACKAGES",
    "CC", "CXX", "AR", "LD", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "PKG_CONFIG_PATH", "CMAKE_GENERATOR",
    "CMAKE_BUILD_PARALLEL_LEVEL", "CCACHE_DIR", "CCACHE_BASEDIR", "CCACHE_NOHASHDIR",
    // Who commits, and which certificates a client trusts (a path).
    "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE",
};

// Families of the same kind: the locale's categories.
constexpr std::string_view kPlainPrefixes[] = {"LC_"};

}  // namespace

bool PlainVariable(std::string_view name) {
  if (std::find(std::begin(kPlainVariables), std::end(kPlainVariables), name) != std::end(kPlainVariables)) {
    return true;
  }
  return std::any_of(std::begin(kPlainPrefixes), std::end(kPlainPrefixes),
                     [&](std::string_view p) { return name.size() > p.size() && name.starts_with(p); });
}

}  // namespace molvek::tools::sandbox
