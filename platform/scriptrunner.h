// Starts a script through the platform's command interpreter, detached from the launcher.
#pragma once

#include <QString>

namespace ScriptRunner {

// Windows: "cmd.exe" "/c" <script>; elsewhere "/bin/sh" <script>. The script path is taken as it
// is (relative paths resolve against workingFolder). Returns whether the process was started.
bool startDetached(const QString &script, const QString &workingFolder);

} // namespace ScriptRunner
