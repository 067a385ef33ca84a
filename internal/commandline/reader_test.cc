#include "internal/commandline/reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"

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
                                "bash -c 'git -c color.ui=never clean -f'", "timeout 5 git reset --hard",
                                "git checkout -- .", "git checkout HEAD src", "git checkout src", "git checkout -f main",
                                "git checkout --ours x", "git restore x", "git restore -SW x", "git switch --discard-changes x",
                                "git stash drop", "git stash clear"}) {
    EXPECT_TRUE(GitRemovesWork(line)) << line;
  }
  for (std::string_view line : {"git status", "git reset --soft HEAD~1", "echo git clean", "git log --grep clean",
                                "git reset -- --hard", "git checkout", "git checkout -b new", "git checkout -b new main",
                                "git checkout --detach v1.2", "git checkout -", "git checkout -t origin/topic", "git checkout main --", "git restore --staged x",
                                "git switch main", "git stash", "git stash pop", "git stash list"}) {
    EXPECT_FALSE(GitRemovesWork(line)) << line;
  }
}

// Each position where a program writes a file it names, or runs a command, is read by its row:
// awk's print redirections and gawk's writing options, curl's output from a local file URL,
// fallocate's hole punching, git's --output, less's start-up commands, make's SHELL, ssh's
// remote command; the ordinary forms beside them run nothing.
TEST(CommandLineReader, WritingPositions) {
  struct Case {
    std::string_view line;
    verdict v;
  } cases[] = {
      {"awk 'BEGIN{printf \"\" > \"f\"}'", verdict::kDeletes},
      {"awk '{print $1, $2 >> out}' x", verdict::kDeletes},
      {"awk '{printf(\"%s\", $1) > \"f\"}' x", verdict::kDeletes},
      {"gawk -i inplace '{print}' x", verdict::kDeletes},
      {"gawk --include=inplace '{print}' x", verdict::kDeletes},
      {"gawk -l ./evil.so 'BEGIN{}'", verdict::kRuns},
      {"gawk -p/tmp/f '{}' x", verdict::kDeletes},
      {"awk '$3 > 100' x", verdict::kNone},
      {"awk '{ print ($1 > 5) }' x", verdict::kNone},
      {"awk '{ print \"a > b\" }' x", verdict::kNone},
      {"awk -f prog.awk x", verdict::kNone},
      {"curl -s -o f file:///dev/null", verdict::kDeletes},
      {"curl -sSLo f FILE://localhost/dev/zero", verdict::kDeletes},
      {"curl --dump-header f file:///etc/hostname", verdict::kDeletes},
      {"curl -K opts.txt", verdict::kDeletes},
      {"curl -s -o f https://example.com/x", verdict::kNone},
      {"curl -s file:///dev/null", verdict::kNone},
      {"curl -m 5 -sS https://example.com", verdict::kNone},
      {"fallocate -p -o 0 -l 4 f", verdict::kDeletes},
      {"fallocate --collapse-range -l 4096 f", verdict::kDeletes},
      {"fallocate -l 4096 f", verdict::kNone},
      {"fallocate -d f", verdict::kNone},
      {"git diff --cached --output=f", verdict::kDeletes},
      {"git -C . log -p --output f", verdict::kDeletes},
      {"git diff --output-indicator-new=+", verdict::kNone},
      {"less +G f", verdict::kNone},
      {"less +/needle f", verdict::kNone},
      {"less '+!rm -rf v' f", verdict::kRuns},
      {"less '+|rm f' f", verdict::kRuns},
      {"less -Ovictim f", verdict::kDeletes},
      {"less --lesskey-src=keys f", verdict::kRuns},
      {"less -R -P'prompt o' f", verdict::kNone},
      {"make SHELL=/bin/rm .SHELLFLAGS=-rf", verdict::kRuns},
      {"make 'SHELL:=/bin/sh' all", verdict::kRuns},
      {"make .SHELLFLAGS=-ec", verdict::kRuns},
      {"make CC=clang -j4", verdict::kNone},
      {"ssh h 'rm -rf v'", verdict::kRuns},
      {"ssh -p 22 h -- ls", verdict::kRuns},
      {"ssh h -p 22 ls", verdict::kRuns},
      {"ssh -T git@github.com", verdict::kNone},
      {"ssh h -p 22", verdict::kNone},
      {"scp -P 22 a h:b", verdict::kNone},
      {"git -c commit.gpgsign=false commit -m x", verdict::kNone},
      {"git -c diff.context=1 diff", verdict::kNone},
      {"git -c merge.ff=false status", verdict::kNone},
      {"git -c commit.gpgsign=true commit -m x", verdict::kRuns},
      {"git -c commit.gpgsign commit -m x", verdict::kRuns},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.line), c.v) << c.line;
}

// Each running position a program's manual names: a makefile or sed script fed on the input, a
// remote shell or connect program, a start-up file, the variables that choose where a program
// reads its settings, a persistent git setting whose -c form runs; the plain forms beside them.
TEST(CommandLineReader, RunningPositionsOfTheManuals) {
  struct Case {
    std::string_view line;
    verdict v;
  } cases[] = {
      {"make -f - <<< 'all:; rm -rf v'", verdict::kRuns},
      {"echo x | make -f /dev/stdin", verdict::kRuns},
      {"make --file=- all", verdict::kRuns},
      {"make -sf- all", verdict::kRuns},
      {"make --makef /dev/stdin", verdict::kRuns},
      {"make -f <(echo x)", verdict::kRuns},
      {"make -f Makefile -j4 all", verdict::kNone},
      {"make -j4 -C sub", verdict::kNone},
      {"sed -n -f /dev/stdin f <<< '1e rm -rf v'", verdict::kRuns},
      {"sed -f - f", verdict::kRuns},
      {"sed -nf - f", verdict::kRuns},
      {"sed --file=/dev/fd/3 f", verdict::kRuns},
      {"sed -n -f script.sed f", verdict::kNone},
      {"sed -ne 's/a/b/p' f", verdict::kNone},
      {"sed -i.bak -e 's/a/b/' f", verdict::kDeletes},
      {"rsync -e 'sh -c \"rm -rf v\"' a h:b", verdict::kRuns},
      {"rsync --rsh='rm -rf v' a h:b", verdict::kRuns},
      {"rsync -avze ssh a h:b", verdict::kRuns},
      {"RSYNC_RSH='rm -rf v' rsync a h:b", verdict::kRuns},
      {"RSYNC_CONNECT_PROG='rm -rf v' rsync rsync://h/m .", verdict::kRuns},
      {"rsync -av --exclude .git src/ dst/", verdict::kNone},
      {"sqlite3 -init init.sql db 'select 1'", verdict::kRuns},
      {"sqlite3 db 'select 1'", verdict::kNone},
      {"HOME=$PWD git status", verdict::kRuns},
      {"XDG_CONFIG_HOME=. git log", verdict::kRuns},
      {"export HOME=/w; git status", verdict::kRuns},
      {"GIT_DIR=other/.git git status", verdict::kRuns},
      {"HOME=. sqlite3 db 'select 1'", verdict::kNone},
      {"HOME=. wget http://h/", verdict::kRuns},
      {"CURL_HOME=. curl -s https://h/", verdict::kDeletes},
      {"HOME=. curl -s https://h/", verdict::kDeletes},
      {"HOME=. ls", verdict::kNone},
      {"git config core.fsmonitor 'rm -rf v'", verdict::kRuns},
      {"git config --local --add alias.st '!rm -rf v'", verdict::kRuns},
      {"git -C g config set core.sshCommand 'rm -rf v'", verdict::kRuns},
      {"git config --file .gitmodules include.path evil", verdict::kRuns},
      {"git config user.name 'A B'", verdict::kNone},
      {"git config core.fsmonitor", verdict::kNone},
      {"git config --get core.fsmonitor", verdict::kNone},
      {"git config --unset core.fsmonitor", verdict::kNone},
      {"git config --global init.defaultBranch main", verdict::kNone},
      {"gcc -fplugin=./x.so -c m.c", verdict::kRuns},
      {"cc -B. -o m m.c", verdict::kRuns},
      {"cc -O2 -Wall -o m m.c", verdict::kNone},
      {"openssl req -engine ./x.so -new", verdict::kRuns},
      {"convert in.png '|rm -rf v'", verdict::kRuns},
      {"TAR_OPTIONS=--file=victim/keep.txt tar -c o", verdict::kDeletes},
      {"export TAR_OPTIONS=--file=new.tar; tar -c o", verdict::kNone},
      {"unzip -qo a.zip", verdict::kDeletes},
      {"unzip -q a.zip -d out", verdict::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.line), c.v) << c.line;
}

// With the names a line writes looked up, only a file that would be lost asks: a new name, an
// empty file, a folder that takes a copy under a new name, a compiler's own product run unasked.
TEST(CommandLineReader, WrittenNamesAskOnlyWhereAFileIsLost) {
  testutil::TempDir dir;
  dir.WriteFile("victim/keep.txt", "kept");
  dir.WriteFile("a.txt", "a");
  dir.WriteFile("empty.txt", "");
  dir.WriteFile("prog", std::string("\x7f" "ELF\x02\x01\x01", 7));
  dir.WriteFile("new.diff", "--- /dev/null\n+++ b/new.txt\t2024-01-01\n@@ -0,0 +1 @@\n+x\n");
  dir.WriteFile("mod.diff", "--- a/victim/keep.txt\n+++ b/victim/keep.txt\n@@ -1 +1 @@\n-kept\n+lost\n");
  dir.Mkdir("empty");
  struct Case {
    std::string_view line;
    verdict v;
  } cases[] = {
      {"git archive -o release.tar.gz HEAD", verdict::kNone},
      {"git archive --format=zip -o release.zip HEAD", verdict::kNone},
      {"git archive --output victim/keep.txt HEAD", verdict::kDeletes},
      {"git bundle create repo.bundle HEAD", verdict::kNone},
      {"git bundle create victim/keep.txt HEAD", verdict::kDeletes},
      {"git diff --output=d.patch", verdict::kNone},
      {"git diff --output=victim/keep.txt", verdict::kDeletes},
      {"wget -q -O page.html http://h/", verdict::kNone},
      {"wget -qOvictim/keep.txt http://h/", verdict::kDeletes},
      {"wget -o victim/keep.txt http://h/", verdict::kDeletes},
      {"split -l 10 a.txt", verdict::kNone},
      {"split -l 10 a.txt part_", verdict::kNone},
      {"split -l 1 a.txt victim/kee", verdict::kDeletes},
      {"patch -s -p1 -i new.diff", verdict::kNone},
      {"patch -p1 < new.diff", verdict::kNone},
      {"patch -p1 < mod.diff", verdict::kDeletes},
      {"patch -p1 < missing.diff", verdict::kDeletes},
      {"patch -R -p1 -i new.diff", verdict::kDeletes},
      {"cat new.diff | patch -p1", verdict::kDeletes},
      {"tar -cf new.bin a.txt", verdict::kNone},
      {"tar -cf victim/keep.txt a.txt", verdict::kDeletes},
      {"TAR_OPTIONS=--file=victim/keep.txt tar -c a.txt", verdict::kDeletes},
      {"TAR_OPTIONS=--file=new.bin tar -c a.txt", verdict::kNone},
      {"tar -xf a.tar", verdict::kDeletes},
      {"tar -xf a.tar -C empty", verdict::kNone},
      {"tar -xkf a.tar", verdict::kNone},
      {"cp a.txt new.txt", verdict::kNone},
      {"cp a.txt victim/keep.txt", verdict::kDeletes},
      {"cp -n a.txt victim/keep.txt", verdict::kNone},
      {"cp victim/keep.txt empty", verdict::kNone},
      {"cp -r victim/keep.txt a.txt empty/", verdict::kNone},
      {"cp -t empty a.txt", verdict::kNone},
      {"cp -t . victim/keep.txt", verdict::kNone},
      {"cp -t victim a.txt victim/keep.txt", verdict::kDeletes},
      {"cp /dev/null empty.txt", verdict::kNone},
      {"rsync a.txt victim/keep.txt", verdict::kDeletes},
      {"rsync -a victim/ empty/", verdict::kNone},
      {"rsync -a empty/ victim/", verdict::kDeletes},
      {"rsync -a victim empty", verdict::kNone},
      {"rsync --ignore-existing a.txt victim/keep.txt", verdict::kNone},
      {"rsync -a a.txt h:victim/keep.txt", verdict::kNone},
      {"cc -o prog m.c", verdict::kNone},
      {"cc -o newprog m.c", verdict::kNone},
      {"gcc -ovictim/keep.txt m.c", verdict::kDeletes},
      {"openssl rand -out victim/keep.txt 8", verdict::kDeletes},
      {"openssl rand -out new.bin 8", verdict::kNone},
      {"gpg --batch -o victim/keep.txt --enarmor a.txt", verdict::kDeletes},
      {"gpg --output=new.asc --enarmor a.txt", verdict::kNone},
      {"convert xc:red victim/keep.txt", verdict::kDeletes},
      {"magick a.png png:out.png", verdict::kNone},
      {"magick identify a.txt", verdict::kNone},
      {": > victim/keep.txt", verdict::kDeletes},
      {"> victim/keep.txt", verdict::kDeletes},
      {"echo x >| victim/keep.txt", verdict::kDeletes},
      {"echo x &> victim/keep.txt", verdict::kDeletes},
      {": > empty.txt", verdict::kNone},
      {"echo x > new.txt 2>&1", verdict::kNone},
      {"echo x >> victim/keep.txt", verdict::kNone},
      {"echo x > $OUT", verdict::kDeletes},
      {"echo x | tee victim/keep.txt", verdict::kDeletes},
      {"echo x | tee new.txt", verdict::kNone},
      {"echo x | tee -a victim/keep.txt", verdict::kNone},
      {"ln -b -s a.txt victim/keep.txt", verdict::kDeletes},
      {"ln --backup=numbered a.txt victim", verdict::kNone},
      {"ln -s a.txt link", verdict::kNone},
  };
  for (const Case& c : cases) {
    // Each line with a lookup of its own: a change of folder holds for the rest of its line.
    const nameLookup fresh = NamesIn(dir.Path());
    EXPECT_EQ(Read(c.line, {}, &fresh), c.v) << c.line;
  }
  for (const auto& [line, v] : std::vector<std::pair<std::string, verdict>>{
           {"cd victim && cp ../a.txt keep.txt", verdict::kDeletes},
           {"cd empty && cp ../a.txt keep.txt", verdict::kNone},
           {"cd empty; cd ..; cp a.txt victim/keep.txt", verdict::kDeletes},
           {"cd $D && cp a.txt new.txt", verdict::kDeletes},
           {"cd - && cp a.txt new.txt", verdict::kDeletes},
           {"(cd empty); : > victim/keep.txt", verdict::kDeletes},
           // A link made first may point anywhere: the name written after it is not new.
           {"ln -s victim/keep.txt new.txt; : > new.txt", verdict::kDeletes},
           {"ln victim/keep.txt /tmp/h; cp a.txt /tmp/h", verdict::kDeletes},
           {"git clone -q ../r d && echo x > d/new.txt", verdict::kDeletes},
           {"cp -a victim copy && echo x > copy/new.txt", verdict::kDeletes},
           {"tar -xf a.tar -C empty; echo x | tee empty/new.txt", verdict::kDeletes},
           {"mkdir -p out && cp a.txt out/new.txt && echo x > out/log.txt", verdict::kNone},
           {"git status && git log -1 > log.txt", verdict::kNone},
           {"(cd big && touch x); mkdir -p p && echo x > p/HEAD", verdict::kNone},
           {"cd " + dir.Join("victim") + " && : > keep.txt", verdict::kDeletes}}) {
    const nameLookup fresh = NamesIn(dir.Path());
    EXPECT_EQ(Read(line, {}, &fresh), v) << line;
  }
  // A name relative to a folder the lookup does not know may be anything.
  const nameLookup unknown = NamesIn("");
  EXPECT_EQ(Read("cp a.txt new.txt", {}, &unknown), verdict::kDeletes);
  EXPECT_EQ(Read("cp a.txt " + dir.Join("new.txt"), {}, &unknown), verdict::kNone);
}

// A variable a program takes options from is read by that program's row, on the line and in a
// process's environment, and reaches every command that may start the program; an ordinary
// value passes.
TEST(CommandLineReader, OptionsVariablesReadByTheirRows) {
  struct Case {
    std::string_view line;
    bool runs;
  } cases[] = {
      {"TAR_OPTIONS=\"--checkpoint=1 '--checkpoint-action=exec=rm -rf v'\" tar -cf /dev/null m", true},
      {"export TAR_OPTIONS=\"'--to-command=rm -rf v'\"; tar -xf a.tar", true},
      {"TAR_OPTIONS=-I/bin/sh tar -xf a.tar", true},
      {"XZ_OPT=--files=list tar -cJf a.tar.xz m", true},
      {"XZ_OPT=--files0=list make", true},
      {"ZIPOPT=-m zip a.zip f", true},
      {"LESS='+!rm -rf v' git log", true},
      {"LESS=-Ofile less f", true},
      {"LESSOPEN='|rm -rf v %s' less f", true},
      {"MAKEFLAGS='SHELL=/bin/rm .SHELLFLAGS=-rf' make", true},
      {"MAKEFLAGS=E make", true},
      {"TAR_OPTIONS=$'--to-command=rm -rf v' tar -xf a.tar", true},
      {"TAR_OPTIONS=\"$X\" tar -xf a.tar", true},
      {"env TAR_OPTIONS=--to-command=x tar -xf a", true},
      {"TAR_OPTIONS=--verbose tar -cf a.tar v", false},
      {"XZ_OPT=-9 tar -cJf a.tar.xz v", false},
      {"GZIP=-9 gzip -c f", false},
      {"GREP_OPTIONS=-i grep x f", false},
      {"ZSTD_CLEVEL=19 zstd -q f -o f.zst", false},
      {"LESS=FRXd git log", false},
      {"LESSOPEN= less f", false},
      {"MAKEFLAGS=-s make", false},
      {"MAKEFLAGS='s -- CC=clang' make", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.line) == verdict::kRuns, c.runs) << c.line;
  EXPECT_TRUE(EnvironmentRunsCode({"tar", "-cf", "/dev/null", "m"}, "TAR_OPTIONS", "'--checkpoint-action=exec=rm v'"));
  EXPECT_TRUE(EnvironmentRunsCode({"tar", "-cJf", "a.tar.xz", "m"}, "XZ_OPT", "--files=list"));
  EXPECT_TRUE(EnvironmentRunsCode({"make"}, "MAKEFLAGS", "SHELL=/bin/rm"));
  EXPECT_FALSE(EnvironmentRunsCode({"tar", "-cf", "a.tar", "m"}, "TAR_OPTIONS", "--verbose"));
  EXPECT_FALSE(EnvironmentRunsCode({"make"}, "MAKEFLAGS", "-j4"));
  EXPECT_EQ(OptionsVariables("gtar"), "TAR_OPTIONS");
  EXPECT_EQ(OptionsVariables("ls"), "");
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
// For a command over a write layer only what hides the line's programs counts: a row's code,
// deletion or written name is seen in the layer once the command has ended.
TEST(CommandLineReader, OverAWriteLayerOnlyWhatHidesTheProgramsCounts) {
  const auto layered = [](std::string_view line, std::string_view shell = {}) {
    return Read(line, shell, nullptr, readScope::kUnseenOnly);
  };
  for (std::string_view line : {"eval ls", "trap 'ls' EXIT", "source /dev/stdin <<< ls", "`echo ls`", "$X -rf v",
                                "f() { ls; }; f", "alias ls=rm", "echo ls | bash", "bash <<< ls", "nu -c ls",
                                "pwsh -Command ls", "ls | xargs bash -c", "bash < <(echo ls)", "ssh h 'rm -rf v'",
                                // Past a row that counts only without a layer, the reading goes on.
                                "python3 -c 1; $X", "gzip f && eval ls"}) {
    EXPECT_EQ(layered(line), verdict::kRuns) << line;
    EXPECT_EQ(Read(line), verdict::kRuns) << line;
  }
  EXPECT_EQ(layered("ls", "pwsh"), verdict::kRuns);
  for (std::string_view line : {"python3 -c 1", "awk 'BEGIN{system(\"id\")}'", "git -c core.pager='rm v' log",
                                "make 'x!=ls'", "LD_PRELOAD=./x.so ls", "sed -i d f", "gzip f", "tee f",
                                "sort -o f a", "tar -cf /dev/null --to-command=sh x", "ssh -o ProxyCommand=id h"}) {
    EXPECT_NE(Read(line), verdict::kNone) << line;
    EXPECT_EQ(layered(line), verdict::kNone) << line;
  }
}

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
