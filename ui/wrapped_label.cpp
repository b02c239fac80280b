#include "wrapped_label.h"

WrappedLabel::WrappedLabel(const QString& text, QLayout* widest_neighbour, QWidget* parent)
    : QLabel(text, parent), _widest_neighbour(widest_neighbour) {
    setWordWrap(true);
    // Given more height than its lines need, the text stays at the top.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QSize WrappedLabel::minimumSizeHint() const {
    // Asked each time, so a change of font or style is followed.
    if (!_widest_neighbour) return QLabel::minimumSizeHint();
    const int width = _widest_neighbour->minimumSize().width();
    return {width, heightForWidth(width)};
}
