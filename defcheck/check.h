#pragma once
// The bases check of defcheck: reads and validates the configuration,
// exports the plug-in directory in QX_PLUGINS_PATH, starts a scan-manager
// server on a fresh socket path in the configured temporary directory, has
// it load the bases of `bases` and prints their date and record count, or
// "Error loading AV bases" and why.  A library of its own so that tests can
// run it in a process of theirs.

#include <string>

namespace defcheck {

// Sets the environment variable `name` to `value`; CommonFiles::Exception
// "Can't set <name>" when that fails.
void SetEnvVar(const char* name, const char* value);

// 0 when the bases loaded and their line went to standard output, 1
// otherwise; never throws.  A standard output that fails as the load is to
// begin ends the check there.  The socket path goes on every way out.
int LoadAVBases(const std::string& bases, const std::string& configFile);

}  // namespace defcheck
