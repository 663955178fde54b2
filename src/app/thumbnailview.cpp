/*
 * Draws a model's thumbnails as a scrolling grid of equal cells, filled row by row, and turns
 * mouse input into the model's selection. The selection lives in the model, not here: the handlers
 * write to fModel and then call SelectionChanged, which repaints and tells the owner. Columns and
 * the scroll bar values define the layout, which CellRect maps from index to rectangle and
 * ImageAtPos maps back. The view holds the model's OnUpdate callback for its lifetime, and each
 * update empties the image cache and recomputes the scroll ranges before repainting.
 */
#include "app/thumbnailview.h"

#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QRubberBand>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>

#include "platform/bitmap.h"
#include "platform/view.h"

TThumbnailView::TThumbnailView(TImageMView& model, bool strip, QWidget* parent)
    : QAbstractScrollArea(parent), fModel(model), fStrip(strip) {
  Background = strip ? QColor(Qt::black) : palette().color(QPalette::Button);
  SelectionColor = palette().color(QPalette::Highlight);
  setHorizontalScrollBarPolicy(strip ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(strip ? QFrame::NoFrame : QFrame::StyledPanel);
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, Qt sends move events only while a button is held, and hovering and hints
  // would not work.
  viewport()->setMouseTracking(true);
  // The callback captures this, so the destructor has to clear it, and the model must outlive the
  // view.
  fModel.OnUpdate = [this] { ModelChanged(); };
  UpdateScrollBars();
}

TThumbnailView::~TThumbnailView() { fModel.OnUpdate = nullptr; }

// The cache stays valid here because it holds the images at full size; paintEvent scales them to
// the box.
void TThumbnailView::SetThumbSize(int w, int h) {
  fThumbW = std::max(1, w);
  fThumbH = std::max(1, h);
  UpdateScrollBars();
  viewport()->update();
}

// The result is at least 1, so the layout code can divide by it even when the viewport is narrower
// than one cell.
int TThumbnailView::Columns() const {
  if (fStrip) return std::max(1, viewport()->width() / CellWidth());
  return std::max(1, std::max(viewport()->width(), CellWidth()) / CellWidth());
}

void TThumbnailView::UpdateScrollBars() {
  const int cols = Columns();
  // Rounds up so that a partly filled last row counts: 10 images in 4 columns give 13 / 4 = 3
  // rows. With cells 116 high and a viewport of 300, the vertical range is then 0 to 348 - 300 =
  // 48.
  const int rows = (fModel.ImageCount() + cols - 1) / cols;
  verticalScrollBar()->setRange(0, std::max(0, rows * CellHeight() - viewport()->height()));
  verticalScrollBar()->setPageStep(std::max(1, viewport()->height()));
  verticalScrollBar()->setSingleStep(std::max(1, CellHeight() / 4));
  horizontalScrollBar()->setRange(0, fStrip ? 0 : std::max(0, cols * CellWidth() - viewport()->width()));
  horizontalScrollBar()->setPageStep(std::max(1, viewport()->width()));
}

void TThumbnailView::ModelChanged() {
  // The cache is keyed by bitmap address, and after a change an address may belong to another
  // picture, so all entries go.
  fCache.clear();
  UpdateScrollBars();
  const int sel = fModel.SelectedImage();
  if (fStrip && sel >= 0) EnsureVisible(sel);
  viewport()->update();
}

// With the default cell of 168 + 2 * 6 = 180 by 100 + 2 * 8 = 116 and 4 columns, index 6 is column
// 2, row 1, and its unscrolled corner is (360, 116).
QRect TThumbnailView::CellRect(int idx) const {
  const int cols = Columns();
  return QRect((idx % cols) * CellWidth() - horizontalScrollBar()->value(),
               (idx / cols) * CellHeight() - verticalScrollBar()->value(), CellWidth(), CellHeight());
}

// The inverse of CellRect. The borders belong to the cells, so a point in the gap beside a
// thumbnail still hits it.
int TThumbnailView::ImageAtPos(QPoint p) const {
  const int x = p.x() + horizontalScrollBar()->value();
  const int y = p.y() + verticalScrollBar()->value();
  if (x < 0 || y < 0) return -1;
  const int cols = Columns();
  const int col = x / CellWidth();
  // Space to the right of the last column must be refused here: with 4 columns, column 4 of row 0
  // would otherwise come out as index 4, the first cell of row 1.
  if (col >= cols) return -1;
  const int idx = (y / CellHeight()) * cols + col;
  return idx < fModel.ImageCount() ? idx : -1;
}

void TThumbnailView::EnsureVisible(int idx) {
  if (idx < 0 || idx >= fModel.ImageCount()) return;
  const QRect r = CellRect(idx);
  QScrollBar* v = verticalScrollBar();
  // Moves by just the hidden part. A cell with top 250 and bottom 365 in a viewport of 300 scrolls
  // by 365 - 300 + 1 = 66, which puts its last pixel row at 299.
  if (r.top() < 0) v->setValue(v->value() + r.top());
  else if (r.bottom() > viewport()->height()) v->setValue(v->value() + r.bottom() - viewport()->height() + 1);
}

void TThumbnailView::SelectionChanged() {
  viewport()->update();
  if (OnSelectionChanged) OnSelectionChanged();
}

void TThumbnailView::SelectOnly(int idx) {
  fModel.SetSelectedImage(idx);
  fModel.MultiSelected.clear();
  // Reads the index back from the model, so the multi-selection follows what the model holds after
  // the call, and stays empty when that is negative.
  if (fModel.SelectedImage() >= 0) fModel.MultiSelected.push_back(fModel.SelectedImage());
  if (fStrip) EnsureVisible(fModel.SelectedImage());
  SelectionChanged();
}

// The returned reference points into fCache, or to the shared null image when there is no bitmap,
// so it must not be kept across a model update, which clears the cache.
const QImage& TThumbnailView::ImageOf(int idx) {
  static const QImage none;
  if (!fModel.HasBitmap(idx)) return none;
  const TIEBitmap& b = fModel.GetBitmap(idx);
  auto it = fCache.find(&b);
  if (it != fCache.end()) return it->second;
  TIEBitmap rgb;
  const TIEBitmap* src = &b;
  if (b.PixelFormat() != ie24RGB) {
    CopyAndConvertFormat(b, rgb, ie24RGB);
    src = &rgb;
  }
  // 24-bit rows hold blue, green, red.
  QImage img(src->ScanLine(0), src->Width(), src->Height(), src->Rowlen(), QImage::Format_BGR888);
  // The QImage above only wraps the bitmap's memory, and rgb dies on return, so the cache needs a
  // deep copy.
  return fCache.emplace(&b, img.copy()).first->second;
}

void TThumbnailView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), Background);
  const int n = fModel.ImageCount();
  if (n == 0) return;
  const int cols = Columns();
  // Only rows in sight are visited, which also limits loading to them. Scrolled to 250 with cells
  // 116 high, a viewport of 300 and 4 columns, the loop runs from 2 * 4 = 8 to at most (550 / 116
  // + 1) * 4 = 20, one cell beyond the last visible row.
  const int first = std::max(0, verticalScrollBar()->value() / CellHeight()) * cols;
  const int last = std::min(n - 1, ((verticalScrollBar()->value() + viewport()->height()) / CellHeight() + 1) * cols);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const auto& multi = fModel.MultiSelected;
  for (int i = first; i <= last; ++i) {
    const QRect cell = CellRect(i);
    const QRect box(cell.left() + HorizBorder, cell.top() + VertBorder, fThumbW, fThumbH);
    fModel.EnsureImageLoaded(i);  // images added to be loaded when viewed come in now
    const QImage& img = ImageOf(i);
    if (!img.isNull()) {
      QSize s = img.size();
      // Large images shrink and small ones keep their size. A 400 x 300 image in a 168 x 100 box
      // becomes 133 x 100 and is centred 17 pixels in from the left.
      if (s.width() > box.width() || s.height() > box.height()) s.scale(box.size(), Qt::KeepAspectRatio);
      const QRect target(box.left() + (box.width() - s.width()) / 2, box.top() + (box.height() - s.height()) / 2,
                         s.width(), s.height());
      p.drawImage(target, img);
    } else {
      p.setPen(QPen(Qt::gray, 1));
      p.drawRect(box.adjusted(0, 0, -1, -1));
      p.drawLine(box.topLeft(), box.bottomRight());
      p.drawLine(box.topRight(), box.bottomLeft());
    }
    const std::string& text = fModel.ImageBottomText(i);
    if (!text.empty()) {
      // The caption goes on a band along the bottom of the thumbnail's box.
      const QFontMetrics fm(p.font());
      const QRect band(box.left(), box.bottom() + 1 - fm.height() - 2, box.width(), fm.height() + 2);
      p.fillRect(band, QColor(0, 0, 0, 150));
      p.setPen(Qt::white);
      p.drawText(band.adjusted(3, 0, -3, 0), Qt::AlignCenter,
                 fm.elidedText(QString::fromStdString(text), Qt::ElideMiddle, band.width() - 6));
    }
    const bool selected = i == fModel.SelectedImage() || std::find(multi.begin(), multi.end(), i) != multi.end();
    if (selected) {
      p.setPen(QPen(SelectionColor, SelectionWidth));
      p.setBrush(Qt::NoBrush);
      // The frame lies outside the box, in the cell's border, so it does not cover the picture;
      // the borders need to be wider than SelectionWidth for that.
      p.drawRect(box.adjusted(-SelectionWidth, -SelectionWidth, SelectionWidth, SelectionWidth));
    }
  }
}

void TThumbnailView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  UpdateScrollBars();
}

void TThumbnailView::mousePressEvent(QMouseEvent* e) {
  const int idx = ImageAtPos(e->position().toPoint());
  fPressPos = e->position().toPoint();
  fPressed = e->button() == Qt::LeftButton;
  fDragging = false;
  auto& multi = fModel.MultiSelected;
  if (e->button() == Qt::LeftButton) {
    if (idx < 0) {
      // Region selection from empty space.
      if (!(e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier))) SelectOnly(-1);
      if (!fBand) fBand = new QRubberBand(QRubberBand::Rectangle, viewport());
      fBand->setGeometry(QRect(fPressPos, QSize()));
      fBand->show();
    } else if (e->modifiers() & Qt::ControlModifier) {
      const auto it = std::find(multi.begin(), multi.end(), idx);
      if (it != multi.end()) multi.erase(it);
      else multi.push_back(idx);
      // The clicked thumbnail becomes the current one and the anchor from which a later
      // Shift+click extends.
      fModel.SetSelectedImage(idx);
      fAnchor = idx;
      SelectionChanged();
    } else if ((e->modifiers() & Qt::ShiftModifier) && fAnchor >= 0) {
      multi.clear();
      // The range runs in either direction: anchor 5 and a click on 2 select 2 to 5. The anchor
      // stays put, so another Shift+click measures from the same place.
      for (int i = std::min(fAnchor, idx); i <= std::max(fAnchor, idx); ++i) multi.push_back(i);
      fModel.SetSelectedImage(idx);
      SelectionChanged();
    } else {
      // A click inside the selection keeps it, so that several thumbnails can be dragged.
      if (std::find(multi.begin(), multi.end(), idx) == multi.end()) SelectOnly(idx);
      else {
        fModel.SetSelectedImage(idx);
        SelectionChanged();
      }
      fAnchor = idx;
    }
  }
  // Runs for every button and also over empty space (idx -1), after the selection has been
  // updated, so the owner sees the new state.
  if (OnMouseDown) OnMouseDown(idx, e->buttons(), e->modifiers());
}

void TThumbnailView::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  if (fBand && fBand->isVisible()) {
    const QRect band = QRect(fPressPos, pos).normalized();
    fBand->setGeometry(band);
    auto& multi = fModel.MultiSelected;
    multi.clear();
    // The selection is rebuilt from scratch on each move, so thumbnails drop out again when the
    // band shrinks. The highest index touched becomes the current one.
    for (int i = 0; i < fModel.ImageCount(); ++i)
      if (CellRect(i).intersects(band)) multi.push_back(i);
    fModel.SetSelectedImage(multi.empty() ? -1 : multi.back());
    SelectionChanged();
    return;
  }
  const int idx = ImageAtPos(pos);
  // A press on empty space does not get this far, since its visible band returns above. The
  // distance threshold keeps a slightly shaky click from starting a drag, and fDragging lets one
  // press start a single drag.
  if (fPressed && !fDragging && (e->buttons() & Qt::LeftButton) &&
      (pos - fPressPos).manhattanLength() >= QApplication::startDragDistance()) {
    fDragging = true;
    QToolTip::hideText();
    if (OnBeginDrag) OnBeginDrag();
    return;
  }
  if (OnHover) OnHover(idx);
  if (!fDragging) {
    const std::string hint = idx >= 0 && HintFor ? HintFor(idx) : std::string();
    if (hint.empty()) QToolTip::hideText();
    else QToolTip::showText(e->globalPosition().toPoint(), QString::fromStdString(hint), viewport(), CellRect(idx));
  }
}

void TThumbnailView::mouseReleaseEvent(QMouseEvent*) {
  if (fBand) fBand->hide();
  fPressed = fDragging = false;
}

void TThumbnailView::mouseDoubleClickEvent(QMouseEvent* e) {
  const int idx = ImageAtPos(e->position().toPoint());
  if (idx >= 0 && e->button() == Qt::LeftButton) {
    SelectOnly(idx);
    if (OnDblClick) OnDblClick(idx);
  }
}

void TThumbnailView::wheelEvent(QWheelEvent* e) {
  if (!fStrip) {
    QAbstractScrollArea::wheelEvent(e);
    return;
  }
  // The strip's wheel steps through the thumbnails.
  const int n = fModel.ImageCount();
  const int dy = e->angleDelta().y();
  if (n == 0 || dy == 0) return;
  const int sel = fModel.SelectedImage();
  // Only the sign of the delta counts, one thumbnail per event. With nothing selected the first
  // thumbnail is taken, and the clamp stops at both ends instead of wrapping round.
  const int next = std::clamp(sel < 0 ? 0 : sel + (dy < 0 ? 1 : -1), 0, n - 1);
  SelectOnly(next);
  e->accept();
}

void TThumbnailView::keyPressEvent(QKeyEvent* e) {
  if (fStrip) {
    e->accept();  // the strip takes no keys
    return;
  }
  QAbstractScrollArea::keyPressEvent(e);
}

bool TThumbnailView::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::Leave) {
    QToolTip::hideText();
    if (OnMouseLeave) OnMouseLeave();
  }
  return QAbstractScrollArea::viewportEvent(e);
}
