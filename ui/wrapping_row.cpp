/*
 * Flows widgets from left to right at their size hints, going on to a further line where the next
 * one would pass the right edge. arrange does the walk both for measuring and for placing, so
 * heightForWidth and setGeometry break lines alike. The row owns its items until takeAt hands them
 * out.
 */
#include "wrapping_row.h"

#include <QSpacerItem>
#include <QStyle>
#include <QWidget>
#include <algorithm>

WrappingRow::~WrappingRow() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrappingRow::addStretch() {
    addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

// Ownership passes to the caller; the null past the end is what stops the destructor's loop.
QLayoutItem* WrappingRow::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

int WrappingRow::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize WrappingRow::sizeHint() const {
    QSize size;
    for (const QLayoutItem* item : items_) {
        if (!item->widget() || item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        size.rwidth() += (size.width() > 0 ? gap() : 0) + hint.width();
        size.setHeight(std::max(size.height(), hint.height()));
    }
    const QMargins margins = contentsMargins();
    return size.grownBy(margins);
}

QSize WrappingRow::minimumSize() const {
    // As narrow as the widest widget, and then as high as the lines it
    // takes there: a window at its minimum size still shows every widget.
    int widest = 0;
    for (const QLayoutItem* item : items_) {
        if (item->widget() && !item->isEmpty()) widest = std::max(widest, item->sizeHint().width());
    }
    const QMargins margins = contentsMargins();
    const int width = widest + margins.left() + margins.right();
    return {width, heightForWidth(width)};
}

void WrappingRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int WrappingRow::gap() const {
    if (spacing() >= 0) return spacing();
    const QWidget* widget = parentWidget();
    const int style_gap =
        widget ? widget->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, widget)
               : -1;
    // A style may answer with a negative value for no single spacing, which would make widgets
    // overlap.
    return style_gap >= 0 ? style_gap : 6;
}

int WrappingRow::arrange(const QRect& rect, bool place) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int line_height = 0;
    for (QLayoutItem* item : items_) {
        if (!item->widget() || item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // A line's first widget stays even when too wide, so no empty line arises. QRect::right()
        // is x + width - 1, hence the + 1: in width 100 with gap 6, after a 60 wide widget x is
        // 66, so 34 still fits and 35 wraps.
        if (line_height > 0 && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += line_height + gap();
            line_height = 0;
        }
        if (place) item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + gap();
        line_height = std::max(line_height, hint.height());
    }
    const QMargins margins = contentsMargins();
    // Taking off rect.y() makes the height independent of the row's position.
    return y + line_height - rect.y() + margins.bottom();
}
