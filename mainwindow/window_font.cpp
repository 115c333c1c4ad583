#include "window_font.h"

#include <QStringList>

namespace {

const QString kFamily = QStringLiteral("ＭＳ Ｐゴシック");

void installFallbacks()
{
    // Qt falls back to a fixed-width CJK face for an unknown family; name the
    // proportional ones (fonts-ipafont-gothic first, then Noto Sans CJK JP).
    static const bool installed = [] {
        QFont::insertSubstitutions(kFamily, {QStringLiteral("IPAPGothic"), QStringLiteral("IPA Pゴシック"),
                                             QStringLiteral("Noto Sans CJK JP")});
        return true;
    }();
    (void)installed;
}

} // namespace

QFont windowFont(double pointSize, bool bold)
{
    installFallbacks();
    QFont font(kFamily);
    font.setPointSizeF(pointSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    return font;
}
