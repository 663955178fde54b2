#pragma once
// The thumbnail grid widget over a headless TImageMView: the main window's strip and the undocked
// window's grid. It draws the model's thumbnails in cells, keeps the model's selection and
// multi-selection (click, Ctrl+click, Shift+click, region selection), and reports double clicks,
// hovering, drag starts and the pointer leaving to its owner through callbacks.
#include <QAbstractScrollArea>
#include <QColor>
#include <QImage>
#include <QPoint>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class QRubberBand;
class TImageMView;

class TThumbnailView : public QAbstractScrollArea {
  Q_OBJECT
public:
  // strip: the main window's strip (vertical scroll bar only, keys swallowed, the wheel steps
  // through the thumbnails, the selection kept in sight); otherwise the undocked grid.
  TThumbnailView(TImageMView& model, bool strip, QWidget* parent = nullptr);
  ~TThumbnailView() override;

  TImageMView& Model() { return fModel; }
  bool IsStrip() const { return fStrip; }

  // ---- settings ----
  void SetThumbSize(int w, int h);
  int ThumbWidth() const { return fThumbW; }
  int ThumbHeight() const { return fThumbH; }
  int HorizBorder = 6, VertBorder = 8;
  int SelectionWidth = 2;
  QColor Background, SelectionColor, ThumbBorderColor = Qt::black;

  // ---- callbacks ----
  std::function<void(int idx)> OnDblClick;
  std::function<void(int idx, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)> OnMouseDown;
  // Pointer over thumbnail idx (-1: over none).
  std::function<void(int idx)> OnHover;
  // The text shown at the pointer over a thumbnail; empty shows nothing.
  std::function<std::string(int idx)> HintFor;
  // The left button is held and the pointer moved far enough over the selection: start a drag.
  std::function<void()> OnBeginDrag;
  std::function<void()> OnMouseLeave;
  std::function<void()> OnSelectionChanged;

  // Thumbnail under a point of the viewport, or -1.
  int ImageAtPos(QPoint viewportPos) const;
  QRect CellRect(int idx) const;  // in viewport coordinates
  // Scrolls so that thumbnail idx is in sight.
  void EnsureVisible(int idx);
  // Selects idx alone (or nothing for -1).
  void SelectOnly(int idx);

protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool viewportEvent(QEvent*) override;

private:
  int Columns() const;
  int CellWidth() const { return fThumbW + 2 * HorizBorder; }
  int CellHeight() const { return fThumbH + 2 * VertBorder; }
  void UpdateScrollBars();
  void ModelChanged();
  const QImage& ImageOf(int idx);
  void SelectionChanged();

  TImageMView& fModel;
  bool fStrip;
  int fThumbW = 168, fThumbH = 100;
  std::unordered_map<const void*, QImage> fCache;  // converted bitmaps by model bitmap
  QPoint fPressPos;
  bool fPressed = false, fDragging = false;
  int fAnchor = -1;
  QRubberBand* fBand = nullptr;  // owned by the viewport
};
