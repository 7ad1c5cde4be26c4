#pragma once

#include <memory>
#include <optional>

class QApplication;

namespace picunite {

// What `picunite` does before its window exists, none of which needs a display: `--version` and
// `--help` are answered on standard output, and a machine without a display is told so in one
// line on standard error, naming picunite-cli (Qt would abort there, with a core dump). The exit
// status, or nothing when the window is to start. Every other argument is ignored: the window
// reads no command line.
std::optional<int> answerWithoutWindow(int argc, char **argv);

// The application object. A display that is named but cannot be reached (Qt's fatal error while
// it is made) ends the program there with Qt's warnings, the same line and status 1, instead of
// an abort. `argc` must outlive the application.
std::unique_ptr<QApplication> makeApplication(int &argc, char **argv);

} // namespace picunite
