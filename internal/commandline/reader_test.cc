#include "internal/commandline/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"

namespace molvek::commandline {
namespace {

using Words = std::vector<std::string>;

// Each simple command as its words, then "<op>target" for each redirection, "|" first when
// its input is a pipe.
std::vector<Words> Split(std::string_view line) {
  std::vector<Words> out;
  for (const simpleCommand& c : SimpleCommands(line)) {
    if (c.words.empty() && c.redirs.empty()) continue;
    Words w;
    if (c.piped_in) w.push_back("|");
    w.insert(w.end(), c.words.begin(), c.words.end());
    for (const redirection& r : c.redirs) w.push_back(r.op + r.target);
    out.push_back(std::move(w));
  }
  return out;
}

// The line split as the shell splits it: quoting removed, separators and pipes, redirections off
// the words they are written onto, an unterminated quote read to the end.
TEST(CommandLineReader, SplitsAsTheShellDoes) {
  struct Case {
    std::string_view line;
    std::vector<Words> want;
  } cases[] = {
      {"a\"b c\"d e", {{"ab cd", "e"}}},
      {"a&&b||c|d&e;f\ng(h)", {{"a"}, {"b"}, {"c"}, {"|", "d"}, {"e"}, {"f"}, {"g"}, {"h"}}},
      {"x 'unterminated; still one", {{"x", "unterminated; still one"}}},
      // Two empty words are two arguments.
      {"'' \"\"", {{"", ""}}},
      // A backslash escapes the blank: one word.
      {"a\\ b >out", {{"a b", ">out"}}},
      {"python3<<<'x y' a>b 2>err", {{"python3", "a", "<<<x y", ">b", ">err"}}},
      {"cat x<in.txt>out.txt", {{"cat", "x", "<in.txt", ">out.txt"}}},
      {"a\r\nb", {{"a"}, {"b"}}},
      {"a 2>&1 | b", {{"a", ">&1"}, {"|", "b"}}},
      {"a &>log; c &>>log2", {{"a", "&>log"}, {"c", "&>>log2"}}},
      {"a;", {{"a"}}},
      {"a && b || c & d\ne", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"a >| f >&2", {{"a", ">|f", ">&2"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.want) << c.line;
}

TEST(CommandLineReader, WordsAndNames) {
  EXPECT_TRUE(IsAssignment("A_1=x"));
  EXPECT_FALSE(IsAssignment("1A=x"));
  EXPECT_FALSE(IsAssignment("=x"));
  EXPECT_FALSE(IsAssignment("a-b=x"));
  EXPECT_EQ(ProgramKey("C:\\Tools\\Python.EXE"), "python");
  EXPECT_EQ(ProgramKey("/usr/bin/python3.11"), "python3.11");
  for (std::string_view py : {"py", "python", "python3", "python3.11", "python2.7"}) EXPECT_TRUE(IsPyName(py)) << py;
  for (std::string_view other : {"python3-config", "pythonx", "pytest", "pyenv"}) EXPECT_FALSE(IsPyName(other)) << other;
  EXPECT_TRUE(IsPipName("pip3.11"));
  EXPECT_FALSE(IsPipName("pipx"));
  // The shells of the table are the process tool's shells too.
  for (std::string_view sh : {"sh", "bash", "rbash", "ksh", "nu", "xonsh", "elvish", "ion", "pwsh", "cmd"}) {
    EXPECT_TRUE(IsShell(sh)) << sh;
  }
  EXPECT_FALSE(IsShell("perl"));
}

// The program a chain of assignments, prefix words and wrappers runs; none when only wrappers
// are there.
TEST(CommandLineReader, ProgramAfterWrappers) {
  auto programs = [](const Words& words) {
    Words seen;
    AnyCommandOfWords(words, [&](const commandView& c) {
      seen.push_back(std::string(c.program) + "@" + std::to_string(c.at) + "/" + std::to_string(c.depth));
      return false;
    });
    return seen;
  };
  EXPECT_EQ(programs({"A=1", "time", "-p", "sudo", "B=2", "ls"}), Words{"ls@5/0"});
  EXPECT_EQ(programs({"A=1", "env"}), Words{});
  EXPECT_EQ(programs({"timeout", "-s", "KILL", "5", "nohup", "env", "-u", "HOME", "python3", "-c", "1"}),
            Words{"python3@8/0"});
  // A runner's first two words are each read as the command it may run.
  EXPECT_EQ(programs({"setsid", "bash", "-lc", "cd x && python3.exe t.py"}),
            (Words{"setsid@0/0", "bash@1/1", "cd@0/2", "python3@0/2", "cd x && python3.exe t.py@3/1"}));
}

// Every command the line runs meets the predicate: substitutions, shells' scripts (after long
// options and -o values), eval, find -exec, and commands after one the table reads as running code.
TEST(CommandLineReader, AnyCommandMeetsEveryCommand) {
  auto runs_python = [](std::string_view line) {
    return AnyCommand(line, [](const commandView& c) { return IsPyName(c.program); });
  };
  const std::string_view yes[] = {
      "echo $(python3 x.py)", "bash --norc -c 'python3 x.py'", "bash -o posix -c 'python3 x.py'",
      "eval python3 x.py", "find . -exec python3 {} \\;", "perl -e 1; python3 -c 1", "sh <<< x; python x.py",
      "LD_PRELOAD=x bash -c 'python3 -c 1'", "command /usr/bin/Python3.EXE x.py", "x=1 nice -n 5 py -3 x.py",
  };
  for (std::string_view line : yes) EXPECT_TRUE(runs_python(line)) << line;
  for (std::string_view line : {"echo python3", "ls -la; git status", "pytest -q", "cat python.txt"}) {
    EXPECT_FALSE(runs_python(line)) << line;
  }
}

// git's forms that remove work, through git's own options and the shells that run git.
TEST(CommandLineReader, GitRemovesWork) {
  for (std::string_view line : {"git clean -fdxq", "git -C . clean -n", "git reset --hard", "git reset -q --ha HEAD",
                                "bash -c 'git -c color.ui=never clean -f'", "timeout 5 git reset --hard"}) {
    EXPECT_TRUE(GitRemovesWork(line)) << line;
  }
  for (std::string_view line : {"git status", "git reset --soft HEAD~1", "echo git clean", "git log --grep clean",
                                "git reset -- --hard"}) {
    EXPECT_FALSE(GitRemovesWork(line)) << line;
  }
}

// A shell's script after -c in any cluster of letters, after its options and after "--"; without
// -c its first word names a file.
TEST(CommandLineReader, ShellScriptAsTheShellTakesIt) {
  struct Case {
    Words words;
    std::optional<std::string> script;
  } cases[] = {
      {{"bash", "-lc", "ls"}, "ls"},
      {{"sh", "-ec", "ls"}, "ls"},
      {{"bash", "-c", "--", "ls"}, "ls"},
      {{"bash", "-c", "-e", "ls"}, "ls"},
      {{"bash", "-o", "errexit", "-c", "ls"}, "ls"},
      {{"bash", "-xc", "--", "ls", "arg0"}, "ls"},
      {{"bash", "--", "-c", "ls"}, std::nullopt},
      {{"bash", "script.sh", "-c", "ls"}, std::nullopt},
      {{"bash", "-c"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellScript(c.words, 0), c.script) << base::JoinStrings(c.words, " ");
}

// What the reading cannot see is a line that runs code; the variables a program runs as code
// ask by their value, in a process's environment as on the line.
TEST(CommandLineReader, WhatTheReaderCannotSeeRuns) {
  for (std::string_view line : {"eval ls", "trap 'ls' EXIT", "source /dev/stdin <<< ls", ". <(ls)", "hash -p /bin/rm ls",
                                "f() { ls; }; f", "function f { ls; }; f", "`echo ls`", "$X", "{ls,-l}", "enable -f x.so y",
                                "make 'x!=ls'", "make 'CC=$(shell ls)'", "echo ls | bash", "cat x | python3",
                                "nu -c ls", "alias ls=rm", "bash < <(echo ls)", "python3 < <(echo 1)",
                                "ls | xargs bash -c", "ls | xargs -I{} sh -c '{}'"}) {
    EXPECT_EQ(Read(line), verdict::kRuns) << line;
  }
  for (std::string_view line : {"trap - EXIT", "source venv/bin/activate", "f() { ls; }", "make CC=clang",
                                "echo \"$(date)\"", "cat x | bash script.sh", "hash -r"}) {
    EXPECT_EQ(Read(line), verdict::kNone) << line;
  }
  EXPECT_EQ(Read("ls", "pwsh"), verdict::kRuns);
  EXPECT_EQ(Read("ls", "zsh"), verdict::kNone);
  EXPECT_EQ(GrammarOf("fish"), shellGrammar::kFish);
  EXPECT_EQ(GrammarOf("xonsh"), shellGrammar::kUnread);
  // zsh reads =cmd, noglob and nocorrect as the command after them.
  auto programs = [](std::string_view line, std::string_view shell) {
    Words seen;
    VisitCommands(line, shell, [&](const commandVisit& v) { seen.emplace_back(v.program); });
    return seen;
  };
  EXPECT_EQ(programs("=rm x; noglob rm y; nocorrect - rm z", "zsh"), (Words{"rm", "rm", "rm"}));
  EXPECT_EQ(programs("and rm x; (echo rm)", "fish"), (Words{"rm", "", "echo"}));
  const Words node{"node", "app.js"};
  EXPECT_TRUE(EnvironmentRunsCode(node, "NODE_OPTIONS", "--require ./x.js"));
  EXPECT_TRUE(EnvironmentRunsCode({"npm", "test"}, "NODE_OPTIONS", "--import=data:text/javascript,1"));
  EXPECT_FALSE(EnvironmentRunsCode(node, "NODE_OPTIONS", "--max-old-space-size=4096"));
  EXPECT_TRUE(EnvironmentRunsCode({"make"}, "PERL5OPT", "-Mx"));
  EXPECT_TRUE(EnvironmentRunsCode({"git", "fetch"}, "GIT_ALLOW_PROTOCOL", "file:ext"));
  EXPECT_FALSE(EnvironmentRunsCode({"git", "fetch"}, "GIT_ALLOW_PROTOCOL", "https:ssh"));
}

}  // namespace
}  // namespace molvek::commandline
