/*
 * Each true pushes a wait cursor on Qt's override stack and each false pops one, so calls must
 * pair.
 */
#include "window/busycursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace picunite {

void BusyCursor::set(bool busy)
{
    if (busy)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QGuiApplication::restoreOverrideCursor();
}

} // namespace picunite
