#pragma once

namespace Tester {

struct CommandLine;

/// --merge OUT IN...: joins the JUnit reports of shards (or of any runs) into one, suites in
/// the order given, each input's set-up suites named by its shard ("Setup (shard 2/3)") or,
/// without one, by its file. Logs the summary of the whole; returns the exit status: 0 when
/// the report was written, 2 when an input could not be read or the output not written.
int mergeReports(const CommandLine& commandLine);

} // namespace Tester
