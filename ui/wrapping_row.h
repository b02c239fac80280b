// A row of widgets that goes on in a further line where the width runs out,
// so that long texts side by side never make the window wider than it is.
// Spacer items (addStretch) take no room: the widgets keep to the left.
#pragma once

#include <QLayout>
#include <QList>

class WrappingRow : public QLayout {
public:
    explicit WrappingRow(QWidget* parent = nullptr) : QLayout(parent) {}
    ~WrappingRow() override;

    void addItem(QLayoutItem* item) override { items_.append(item); }
    void addStretch();
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    // All widgets on one line.
    QSize sizeHint() const override;
    // The widest widget's width, and the height of the lines the widgets
    // take at that width.
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int gap() const;
    // Lays the widgets out in rect (placing them only if place); returns
    // the height they take.
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> items_;
};
