#pragma once
// The on-screen image view: shows the bitmap of its TImageView model fitted or zoomed, scrolls a
// zoomed image, and hands mouse, wheel and drop events to its owner through callbacks. An I/O
// object is attached to the model, so the parameters (and file name) of the image in view live
// beside its bitmap.
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/view.h"

class TImageIO;
class QMimeData;

class TImageViewWidget : public QWidget {
  Q_OBJECT
public:
  explicit TImageViewWidget(QWidget* parent = nullptr);
  ~TImageViewWidget() override;
  TImageView& View() { return view_; }
  // The I/O object attached to the view: its parameters are those of the image in view.
  TImageIO& IO() { return *io_; }
  // Repaints after the model changed.
  void Update() { view_.Update(); }

  bool GesturesEnabled = true;
  bool SelectionVisible = false;
  enum TMouseInteraction { miNone = 0, miScroll = 1 };
  int MouseInteraction = miNone;
  bool AutoCursors = false;

  // ---- zoom ----
  // The whole image in the widget (small images are enlarged too).
  void Fit();
  // Zoom in percent.
  double ZoomX() const { return view_.Zoom; }
  void SetZoom(double zoom);
  // Zooms to `zoom` percent at widget point (x, y). centred: the image point under (x, y) moves
  // to the middle of the widget; otherwise it stays under (x, y). A zoomed image never scrolls
  // past its edges.
  void ZoomAt(int x, int y, double zoom, bool centred);
  // Scroll offset of the zoomed image in widget pixels (0, 0 when it fits).
  QPoint ViewOffset() const { return QPoint(int(viewX_), int(viewY_)); }
  // The widget rectangle the image occupies.
  QRectF ImageRect() const;
  // Zoom factor of the unfocused wheel, per notch.
  static constexpr double kOwnWheelFactor = 1.25;
  static constexpr double kMinZoom = 0.1, kMaxZoom = 10000.0;

  // ---- callbacks (set by the owner) ----
  // touch: the press came from a touch screen.
  std::function<void(Qt::MouseButtons buttons, Qt::KeyboardModifiers mods, bool touch)> OnMouseDown;
  // Empty: the pointer's moves are not reported (no edge panels).
  std::function<void(QPoint pos, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)> OnMouseMove;
  std::function<void()> OnMouseUp;
  // True when the owner handled the wheel; otherwise the view zooms by itself (inverted).
  std::function<bool(QPoint pos, int delta)> OnMouseWheel;
  // A drag over the view (accepted) and a drop with its source widget (null from other programs).
  std::function<void()> OnDragOver;
  std::function<void(const QMimeData& data, QObject* source)> OnDrop;

protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

private:
  double FitZoom() const;
  void ClampOffset();

  TImageView view_;
  std::unique_ptr<TImageIO> io_;  // destroyed before view_
  double viewX_ = 0, viewY_ = 0;
  QPoint panStart_;
  double panX_ = 0, panY_ = 0;
  bool panning_ = false;
};

// A 24-bit bitmap as an image (copied); other formats are converted.
class QImage;
QImage BitmapToQImage(const TIEBitmap& bmp);
