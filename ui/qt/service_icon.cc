// Icon 106, drawn here: a receiving dish under three arcs of a signal, on a
// dark teal tile. Small sizes get fewer details so they stay legible.
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <initializer_list>

#include "ui/qt/qt_front.h"

namespace norrel {
namespace {

QPixmap draw(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing, size >= 32);
  const qreal s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x0b, 0x5e, 0x6b));
  p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s / 6, s / 6);

  // Signal arcs, top right, falling toward the dish.
  const int arcs = size >= 32 ? 3 : 2;
  QPen wave(QColor(0xff, 0xd1, 0x4a), std::max(1.0, s / 16));
  wave.setCapStyle(Qt::RoundCap);
  p.setPen(wave);
  p.setBrush(Qt::NoBrush);
  const QPointF focus(s * 0.42, s * 0.58);
  for (int i = 1; i <= arcs; ++i) {
    qreal r = s * (0.16 + 0.14 * i);
    p.drawArc(QRectF(focus.x() - r, focus.y() - r, 2 * r, 2 * r), 10 * 16, 70 * 16);
  }

  // The dish: a white half-disc opening up and to the right, on a foot.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xf4, 0xf4, 0xf4));
  QPainterPath dish;
  const qreal r = s * 0.30;
  dish.moveTo(focus);
  dish.arcTo(QRectF(focus.x() - r, focus.y() - r, 2 * r, 2 * r), 135, 180);
  dish.closeSubpath();
  p.drawPath(dish);
  p.setBrush(QColor(0xc8, 0xd6, 0xd9));
  p.drawRect(QRectF(focus.x() - s * 0.06, focus.y() + s * 0.12, s * 0.12, s * 0.22));
  p.drawRect(QRectF(focus.x() - s * 0.18, s * 0.86, s * 0.36, std::max(1.0, s * 0.06)));
  return pm;
}

}  // namespace

QIcon service_icon() {
  static const QIcon* icon = [] {
    auto* i = new QIcon;
    for (int size : {16, 32, 48}) i->addPixmap(draw(size));
    return i;
  }();
  return *icon;
}

}  // namespace norrel
