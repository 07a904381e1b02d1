// The process runner that the end-to-end tests stand on, tried against the shell.
#include "tests/support/run.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

RunResult sh(const std::string& script, const RunOptions& opts = {}) {
    return run_process("/bin/sh", {"-c", script}, opts);
}

TEST(RunProcess, CapturesStdoutStderrAndExitStatusExactly) {
    auto r = sh("printf 'out\\n\\0tail'; printf 'err\\r\\n' >&2; exit 3");
    // The length is needed because a plain literal would end at the NUL: 4 bytes for "out\n", 1
    // for the NUL and 4 for "tail" make 9.
    EXPECT_EQ(r.out, std::string("out\n\0tail", 9));
    EXPECT_EQ(r.err, "err\r\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, PassesArgumentsVerbatim) {
    // The word after the script becomes $0, so "$@" starts at "a b". The brackets show that the
    // empty argument survives and that nothing expands $HOME or *.
    auto r = run_process(
        "/bin/sh", {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "a b", "", "$HOME", "*"});
    EXPECT_EQ(r.out, "[a b][][$HOME][*]");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's buffer, interleaved, with a large input as well.
    std::string input(3 << 20, 'i');
    auto r = sh("head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; wc -c", {.stdin_text = input});
    EXPECT_EQ(r.err.size(), 2000000u);
    // The input has 3145728 bytes, a number of 7 digits, so wc adds 7 characters and a newline:
    // 2000008 in all.
    EXPECT_EQ(r.out.size(), 2000000u + std::to_string(input.size()).size() + 1);
    EXPECT_TRUE(r.out.ends_with(std::to_string(input.size()) + "\n"));
}

TEST(RunProcess, StdinIsEmptyUnlessGivenAndAChildIgnoringItIsFine) {
    EXPECT_EQ(sh("cat").out, "");
    EXPECT_EQ(sh("cat", {.stdin_text = "line 1\nline 2"}).out, "line 1\nline 2");
    // 4 MiB is more than a pipe holds, so the child exits while input is still unwritten, and that
    // must not count as a failure.
    auto r = sh("exit 0", {.stdin_text = std::string(4 << 20, 'x')}); // input never read
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, ControlsTheEnvironment) {
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    setenv("NO_COLOR", "1", 1);
    setenv("QV_RUN_TEST_KEPT", "kept", 1);
    setenv("QV_RUN_TEST_GONE", "gone", 1);
    // The form ${NAME-unset} prints "unset" only for a variable that does not exist; an empty one
    // would print nothing.
    const char* show = "echo \"${http_proxy-unset} ${HTTPS_PROXY-unset} ${NO_COLOR-unset} ${TERM-unset} "
                       "${QV_RUN_TEST_KEPT-unset} ${QV_RUN_TEST_GONE-unset} ${EXTRA-unset}\"";
    // Proxy settings and NO_COLOR are dropped and TERM becomes xterm, while other variables pass
    // through.
    EXPECT_EQ(sh(show).out, "unset unset unset xterm kept gone unset\n");
    EXPECT_EQ(sh(show, {.env = {{"EXTRA", "x y"}, {"TERM", "dumb"}}, .unset_env = {"QV_RUN_TEST_GONE"}}).out,
              "unset unset unset dumb kept unset x y\n");
    EXPECT_EQ(sh(show, {.term = std::nullopt}).out, "unset unset unset unset kept gone unset\n");
    // These variables were set in the test program itself, so they are removed again for the tests
    // that follow.
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "NO_COLOR", "QV_RUN_TEST_KEPT", "QV_RUN_TEST_GONE"})
        unsetenv(name);
}

TEST(RunProcess, RunsInTheGivenDirectory) {
    TempDir dir;
    dir.write("sub/file.txt", "content");
    auto r = sh("cat sub/file.txt", {.cwd = dir.path()});
    EXPECT_EQ(r.out, "content");
}

TEST(RunProcess, PtyModePutsOnlyStdoutOnATerminalWithNewlinesUntouched) {
    // stty asks about its stdin, which is no terminal here, so it is pointed at stdout. The size
    // comes as rows, then columns. A terminal would normally turn each "\n" into "\r\n", which the
    // expected output rules out.
    const char* probe =
        "[ -t 1 ] && echo 'out tty'; [ -t 2 ] || echo 'err pipe' >&2; [ -t 0 ] || echo 'in pipe';"
        "printf 'a\\nb\\n'; stty size <&1";
    auto r = sh(probe, {.pty = true});
    EXPECT_EQ(r.out, "out tty\nin pipe\na\nb\n24 80\n");
    EXPECT_EQ(r.err, "err pipe\n");
    EXPECT_EQ(r.exit_code, 0);

    auto piped = sh("[ -t 1 ] || echo 'out pipe'");
    EXPECT_EQ(piped.out, "out pipe\n");
}

TEST(RunProcess, PtyModeCapturesOutputOfAQuickExitAndItsStatus) {
    // printf repeats its format for each argument and %.0s prints none of it, so 20000 arguments
    // give 20000 x's.
    auto r = sh("printf 'x%.0s' $(seq 1 20000); exit 4", {.pty = true});
    EXPECT_EQ(r.out, std::string(20000, 'x'));
    EXPECT_EQ(r.exit_code, 4);
}

TEST(RunProcess, ReportsDeathBySignal) {
    // $$ is the shell's own process id, so the process being run is the one that dies.
    auto r = sh("kill -TERM $$");
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.signal, SIGTERM);
}

TEST(RunProcess, KillsAChildThatRunsTooLongAndFailsTheTest) {
    RunResult r;
    // exec puts sleep in the shell's place, so the kill reaches it directly and no grandchild
    // keeps the output pipe open. The line echoed before must still be in the result.
    EXPECT_NONFATAL_FAILURE(r = sh("echo started; exec sleep 30", {.time_limit_s = 1}),
                            "did not end within 1 s");
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
}

TEST(RunProcess, FailsTheTestWhenTheProgramCannotStart) {
    RunResult r;
    // The result is assigned inside the macro so that it can be checked after the expected
    // failure.
    EXPECT_NONFATAL_FAILURE(r = run_process("/nonexistent/program", {}), "cannot run /nonexistent/program");
    EXPECT_EQ(r.exit_code, -1);
}

} // namespace
} // namespace qv::test
