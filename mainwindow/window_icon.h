#pragma once
// The windows' own icon: a green sheet with a grid and a folded corner, drawn in
// 16 colours at 16 × 16 and 32 × 32. data/icons/brinvale.svg is the same picture.

#include <QIcon>
#include <QImage>

QIcon brinvaleIcon();

// The picture at size × size pixels; size a multiple of 16, as the icon is drawn
// on a 16 × 16 grid.
QImage brinvaleIconImage(int size);
