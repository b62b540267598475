// The two points where the entry point hands over to the windows.
#pragma once

namespace FirstWindow {

// After the run mode is logged, before the event loop: open the first window.
void open();
// After the event loop and the AWS layer have ended: end what the windows started.
void end();

} // namespace FirstWindow
