#include "ui/accessibility.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <utility>

namespace ombrel {

namespace {

// Qt Quick's own interface of an item, passed through, except that the state reports the item's
// enabled property. The interface it wraps is Qt Quick's, made through the same lookup and kept
// in the accessibility cache under its own id; it is released with this one.
class EnabledAwareItem final : public QAccessibleInterface {
 public:
  EnabledAwareItem(QQuickItem* item, QAccessibleInterface* inner)
      : _item(item), _inner(inner), _innerId(QAccessible::uniqueId(inner)) {}
  ~EnabledAwareItem() override { QAccessible::deleteAccessibleInterface(_innerId); }

  bool isValid() const override { return _item && _inner->isValid(); }
  QObject* object() const override { return _item; }
  QWindow* window() const override { return _inner->window(); }
  QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(
      QAccessible::Relation match) const override {
    return _inner->relations(match);
  }
  QAccessibleInterface* focusChild() const override { return _inner->focusChild(); }
  QAccessibleInterface* childAt(int x, int y) const override { return _inner->childAt(x, y); }
  QAccessibleInterface* parent() const override { return _inner->parent(); }
  QAccessibleInterface* child(int index) const override { return _inner->child(index); }
  int childCount() const override { return _inner->childCount(); }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return _inner->indexOfChild(child);
  }
  QString text(QAccessible::Text t) const override { return _inner->text(t); }
  void setText(QAccessible::Text t, const QString& text) override { _inner->setText(t, text); }
  QRect rect() const override { return _inner->rect(); }
  QAccessible::Role role() const override { return _inner->role(); }
  QAccessible::State state() const override {
    QAccessible::State state = _inner->state();
    if (_item && !_item->isEnabled()) {
      state.disabled = true;
      state.focused = false;
    }
    return state;
  }
  QColor foregroundColor() const override { return _inner->foregroundColor(); }
  QColor backgroundColor() const override { return _inner->backgroundColor(); }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return _inner->interface_cast(type);
  }
  void virtual_hook(int id, void* data) override { _inner->virtual_hook(id, data); }

 private:
  QPointer<QQuickItem> _item;
  QAccessibleInterface* _inner;
  QAccessible::Id _innerId;
};

// The item whose interface is being made by Qt Quick's factory under this one.
thread_local QObject* makingInner = nullptr;

QAccessibleInterface* enabledAwareFactory(const QString&, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item || makingInner == object) return nullptr;
  // Qt Quick's interface, or none when the item is not accessible.
  QObject* const outer = std::exchange(makingInner, object);
  QAccessibleInterface* inner = QAccessible::queryAccessibleInterface(object);
  makingInner = outer;
  if (!inner) return nullptr;
  // Screen readers learn of a change of the enabled state as of any other.
  QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(item, changed);
    QAccessible::updateAccessibility(&event);
  });
  return new EnabledAwareItem(item, inner);
}

}  // namespace

void installAccessibleStates() {
  static const bool installed = [] {
    // Factories installed last are asked first, before Qt Quick's.
    QAccessible::installFactory(&enabledAwareFactory);
    return true;
  }();
  Q_UNUSED(installed);
}

void Announcer::alert(QQuickItem* item) {
  if (!item || !QAccessible::isActive()) return;
  QAccessibleEvent alert(item, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  QAccessibleEvent shown(item, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
}

}  // namespace ombrel
