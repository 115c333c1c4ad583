// Writes the window's icon as a PNG for the installed hicolor theme:
//   brinvale-icon-png SIZE FILE.png
// The picture is drawn by the program's own code, so the installed icons cannot
// drift from the window's.

#include "mainwindow/window_icon.h"

#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const int size = argc == 3 ? std::atoi(argv[1]) : 0;
    if (size <= 0 || size % 16 != 0) {
        std::fprintf(stderr, "usage: brinvale-icon-png SIZE FILE.png (SIZE a multiple of 16)\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (!brinvaleIconImage(size).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "brinvale-icon-png: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
