#include "platform/view.h"

#include <algorithm>
#include <stdexcept>

void TIEViewBase::PostMessage(int msg, int64_t wparam, int64_t lparam) {
  TIEPostHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex_);
    hook = hook_;
  }
  if (hook) hook(msg, wparam, lparam);
}

void TIEViewBase::SetPostHook(TIEPostHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex_);
  hook_ = std::move(hook);
}

void TIEViewBase::Update() {
  if (lock_ == 0 && OnUpdate) OnUpdate();
}

void TIEViewBase::UnlockPaint() {
  if (lock_ > 0 && --lock_ == 0) Update();
}

int TImageMView::InsertImage(int idx) {
  idx = std::clamp(idx, 0, ImageCount());
  items_.insert(items_.begin() + idx, Item{});
  if (selected_ >= idx) ++selected_;
  Changed(ckInsert, idx, idx);
  return idx;
}

void TImageMView::DeleteImage(int idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  items_.erase(items_.begin() + idx);
  if (selected_ == idx) selected_ = -1;
  else if (selected_ > idx) --selected_;
  Changed(ckDelete, idx, idx);
}

void TImageMView::MoveImage(int from, int to) {
  if (from < 0 || from >= ImageCount()) return;
  to = std::clamp(to, 0, ImageCount() - 1);
  if (from == to) return;
  Item it = std::move(items_[size_t(from)]);
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, std::move(it));
  Changed(ckMove, from, to);
}

void TImageMView::SwapImages(int a, int b) {
  if (a < 0 || b < 0 || a >= ImageCount() || b >= ImageCount() || a == b) return;
  std::swap(items_[size_t(a)], items_[size_t(b)]);
  Changed(ckSwap, a, b);
}

void TImageMView::Clear() {
  items_.clear();
  selected_ = -1;
  MultiSelected.clear();
  Changed(ckClear, 0, 0);
}

TIEBitmap& TImageMView::GetBitmap(int idx) {
  Item& it = items_.at(size_t(idx));
  if (!it.bitmap) it.bitmap = std::make_unique<TIEBitmap>();
  return *it.bitmap;
}

bool TImageMView::HasBitmap(int idx) const {
  return idx >= 0 && idx < ImageCount() && items_[size_t(idx)].bitmap && !items_[size_t(idx)].bitmap->IsEmpty();
}

void TImageMView::Changed(ChangeKind k, int a, int b) {
  if (OnStructureChange) OnStructureChange(k, a, b);
  Update();
}
