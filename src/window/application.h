#pragma once

class QApplication;

namespace picunite {

// What the window needs of the application before it is built: the interface font, the Song face
// for the link labels, Qt's own texts in Chinese, the icon, names and version.
void setUpApplication(QApplication &app);

} // namespace picunite
