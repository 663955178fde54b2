/*
 * Draws the model's bitmap at a zoom and scroll offset, and turns mouse, wheel and drop input into
 * panning, zooming and owner callbacks. The zoom is a percentage kept in the model, the offset is
 * in widget pixels, and ImageRect joins them into the rectangle that painting and ZoomAt work
 * from. While the model's Fit flag is set, model updates and resizes recompute the zoom; ZoomAt
 * clears the flag. The offset's limits depend on the zoom, so clamping comes after a zoom change.
 */
#include "app/imageviewwidget.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QInputDevice>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imageio/imageio.h"

TImageViewWidget::TImageViewWidget(QWidget* parent) : QWidget(parent), io_(std::make_unique<TImageIO>()) {
  io_->SetAttachedImage(&view_);
  view_.OnUpdate = [this] {
    if (view_.Fit) view_.Zoom = FitZoom();
    ClampOffset();
    update();
  };
  setAutoFillBackground(false);
  // Without tracking, Qt reports moves only while a button is down, and OnMouseMove would miss
  // plain hovering.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);
}

TImageViewWidget::~TImageViewWidget() {
  // The callback captures this, so it is cleared before the members it uses are torn down.
  view_.OnUpdate = nullptr;
  io_->Notification(&view_);
}

QImage BitmapToQImage(const TIEBitmap& bmp) {
  if (bmp.IsEmpty()) return QImage();
  TIEBitmap conv;
  const TIEBitmap* src = &bmp;
  if (bmp.PixelFormat() != ie24RGB) {
    CopyAndConvertFormat(bmp, conv, ie24RGB);
    src = &conv;
  }
  QImage img(src->Width(), src->Height(), QImage::Format_BGR888);
  // Copied row by row because QImage pads its rows to four bytes: 5 pixels take 15 bytes but a
  // 16-byte row.
  for (int y = 0; y < src->Height(); ++y) std::memcpy(img.scanLine(y), src->ScanLine(y), size_t(src->Width()) * 3);
  return img;
}

double TImageViewWidget::FitZoom() const {
  const TIEBitmap& b = view_.IEBitmap();
  if (b.IsEmpty() || b.Width() <= 0 || b.Height() <= 0 || width() <= 0 || height() <= 0) return 100.0;
  // The smaller ratio makes both sides fit: 1600 x 900 in an 800 x 600 widget gives min(0.5,
  // 0.67), so 50 percent.
  return 100.0 * std::min(double(width()) / b.Width(), double(height()) / b.Height());
}

void TImageViewWidget::Fit() {
  view_.Fit = true;
  view_.Zoom = FitZoom();
  viewX_ = viewY_ = 0;
  update();
}

QRectF TImageViewWidget::ImageRect() const {
  const TIEBitmap& b = view_.IEBitmap();
  if (b.IsEmpty()) return {};
  const double w = b.Width() * view_.Zoom / 100.0, h = b.Height() * view_.Zoom / 100.0;
  // An image smaller than the widget is centred; a larger one is scrolled by the offset.
  const double x = w <= width() ? (width() - w) / 2 : -viewX_;
  const double y = h <= height() ? (height() - h) / 2 : -viewY_;
  return QRectF(x, y, w, h);
}

void TImageViewWidget::ClampOffset() {
  const TIEBitmap& b = view_.IEBitmap();
  if (b.IsEmpty()) {
    viewX_ = viewY_ = 0;
    return;
  }
  const double w = b.Width() * view_.Zoom / 100.0, h = b.Height() * view_.Zoom / 100.0;
  // The inner max keeps the upper bound from going below zero, which std::clamp does not allow. A
  // 2000 pixel wide zoomed image in an 800 pixel widget scrolls from 0 to 1200.
  viewX_ = std::clamp(viewX_, 0.0, std::max(0.0, w - width()));
  viewY_ = std::clamp(viewY_, 0.0, std::max(0.0, h - height()));
}

void TImageViewWidget::SetZoom(double zoom) { ZoomAt(width() / 2, height() / 2, zoom, false); }

void TImageViewWidget::ZoomAt(int x, int y, double zoom, bool centred) {
  const TIEBitmap& b = view_.IEBitmap();
  // Written as a negation so that NaN is refused too.
  if (!(zoom > 0) || !std::isfinite(zoom)) return;
  // Beyond these a pixel is lost or fills many screens; the view's own wheel has no steps to stop it.
  zoom = std::clamp(zoom, kMinZoom, kMaxZoom);
  // Taken before the zoom changes, as the image point must be found with the old zoom and offset.
  const QRectF r = ImageRect();
  // The image point under (x, y), in image pixels.
  const double ix = b.IsEmpty() ? 0 : (x - r.x()) * 100.0 / view_.Zoom;
  const double iy = b.IsEmpty() ? 0 : (y - r.y()) * 100.0 / view_.Zoom;
  view_.Fit = false;
  view_.Zoom = zoom;
  const double tx = centred ? width() / 2.0 : x, ty = centred ? height() / 2.0 : y;
  // With offset 100 and x = 300 at 100 percent, ix is 400; at 200 percent the new offset is 800 -
  // 300 = 500, which keeps that point under x.
  viewX_ = ix * zoom / 100.0 - tx;
  viewY_ = iy * zoom / 100.0 - ty;
  ClampOffset();
  update();
}

void TImageViewWidget::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  if (view_.Fit) view_.Zoom = FitZoom();
  ClampOffset();
}

void TImageViewWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Window));
  const TIEBitmap& b = view_.IEBitmap();
  if (b.IsEmpty()) return;
  const QRectF target = ImageRect();
  // Only the part in sight is converted and scaled, so a large zoomed image stays quick to draw.
  const QRectF visible = target.intersected(QRectF(rect()));
  if (visible.isEmpty()) return;
  const double s = view_.Zoom / 100.0;
  // Rounded outwards to whole source pixels: at scale 4 with the image starting at -10, 10 / 4 =
  // 2.5 gives sx = 2. The clamps keep at least one pixel and stay inside the bitmap.
  const int sx = std::clamp(int(std::floor((visible.left() - target.left()) / s)), 0, b.Width() - 1);
  const int sy = std::clamp(int(std::floor((visible.top() - target.top()) / s)), 0, b.Height() - 1);
  const int ex = std::clamp(int(std::ceil((visible.right() - target.left()) / s)), sx + 1, b.Width());
  const int ey = std::clamp(int(std::ceil((visible.bottom() - target.top()) / s)), sy + 1, b.Height());
  TIEBitmap conv;
  const TIEBitmap* src = &b;
  if (b.PixelFormat() != ie24RGB) {
    CopyAndConvertFormat(b, conv, ie24RGB);
    src = &conv;
  }
  // Transparency is drawn over the view's background (the colour around the image).
  const TIEBitmap* alpha = b.AlphaChannelPtr();
  // An alpha plane of another size would be read out of step with the pixels, so the image is then
  // drawn opaque.
  if (alpha && (alpha->Width() != b.Width() || alpha->Height() != b.Height())) alpha = nullptr;
  QImage part(ex - sx, ey - sy, alpha ? QImage::Format_ARGB32 : QImage::Format_BGR888);
  for (int y = sy; y < ey; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(src->ScanLine(y)) + size_t(sx) * 3;
    if (!alpha) {
      std::memcpy(part.scanLine(y - sy), row, size_t(ex - sx) * 3);
      continue;
    }
    const uint8_t* a = static_cast<const uint8_t*>(alpha->ScanLine(y)) + sx;
    auto* out = reinterpret_cast<QRgb*>(part.scanLine(y - sy));
    for (int x = 0; x < ex - sx; ++x) out[x] = qRgba(row[3 * x + 2], row[3 * x + 1], row[3 * x], a[x]);
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform, s < 4.0);
  // Placed by the whole source pixels, not by the visible rectangle, so partly visible edge pixels
  // keep their size and place.
  p.drawImage(QRectF(target.left() + sx * s, target.top() + sy * s, (ex - sx) * s, (ey - sy) * s), part);
}

namespace {
bool FromTouch(const QMouseEvent* e) {
  const QPointingDevice* d = e->pointingDevice();
  return (d && d->type() == QInputDevice::DeviceType::TouchScreen) ||
         e->source() == Qt::MouseEventSynthesizedBySystem;
}
}  // namespace

void TImageViewWidget::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (MouseInteraction == miScroll && e->button() == Qt::LeftButton) {
    panning_ = true;
    panStart_ = e->position().toPoint();
    panX_ = viewX_;
    panY_ = viewY_;
  }
  if (OnMouseDown) OnMouseDown(e->buttons(), e->modifiers(), FromTouch(e));
}

void TImageViewWidget::mouseMoveEvent(QMouseEvent* e) {
  // The button is checked again so that a pan whose release never arrived does not follow the bare
  // pointer.
  if (panning_ && (e->buttons() & Qt::LeftButton)) {
    const QPoint d = e->position().toPoint() - panStart_;
    // Measured from the press, not the last move, so clamping at an edge adds no drift.
    viewX_ = panX_ - d.x();
    viewY_ = panY_ - d.y();
    ClampOffset();
    update();
  }
  if (OnMouseMove) OnMouseMove(e->position().toPoint(), e->buttons(), e->modifiers());
}

void TImageViewWidget::mouseReleaseEvent(QMouseEvent*) {
  panning_ = false;
  if (OnMouseUp) OnMouseUp();
}

void TImageViewWidget::wheelEvent(QWheelEvent* e) {
  const int delta = e->angleDelta().y();
  // A purely horizontal wheel would otherwise count as backward and zoom in.
  if (delta == 0) return;
  if (OnMouseWheel && OnMouseWheel(e->position().toPoint(), delta)) {
    e->accept();
    return;
  }
  // The view's own wheel zoom turns the other way: forward zooms out.
  const QPoint p = e->position().toPoint();
  // One step per event whatever the size of delta: from 100 percent, forward gives 80 and backward
  // 125.
  ZoomAt(p.x(), p.y(), delta > 0 ? ZoomX() / kOwnWheelFactor : ZoomX() * kOwnWheelFactor, false);
  e->accept();
}

void TImageViewWidget::dragEnterEvent(QDragEnterEvent* e) {
  e->acceptProposedAction();
  if (OnDragOver) OnDragOver();
}

void TImageViewWidget::dragMoveEvent(QDragMoveEvent* e) { e->acceptProposedAction(); }

void TImageViewWidget::dropEvent(QDropEvent* e) {
  e->acceptProposedAction();
  // The data belongs to the drag, so the owner must copy whatever it needs after the call.
  if (OnDrop && e->mimeData()) OnDrop(*e->mimeData(), e->source());
}
