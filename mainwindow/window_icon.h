#pragma once
// The windows' own icon: a green sheet with a grid and a folded corner, drawn in
// 16 colours at 16 × 16 and 32 × 32.

#include <QIcon>

QIcon brinvaleIcon();
