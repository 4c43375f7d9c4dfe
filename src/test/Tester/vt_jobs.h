#pragma once

namespace Tester {

struct CommandLine;

/// Runs the playbook files of the command line side by side (--jobs N): each file in a worker
/// process of this program, a full run with its own session, at most N at a time; reports
/// them as one run (one log in which each file's lines stay together, one summary, one JUnit
/// file, one HTML report, one file of saved variables). Returns the exit status.
int runJobs(const CommandLine& commandLine, int argc, char** argv);

} // namespace Tester
