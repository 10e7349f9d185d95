#include "cell_draft.hpp"

#include "../pool.hpp"

namespace tablomir {

CellValue described_value(std::optional<std::string_view> value, std::string_view data_type) {
    if (!value) return Empty{};
    if (data_type == "s") return CellValue(std::in_place_type<std::string_view>, *value);
    return classify_text(*value);
}

CellHandle make_cell(const DraftList& list, size_t i, StyleCache& styles) {
    const CellDraft& d = list.drafts[i];
    if (d.is_record()) return list.records[d.record()].share();
    const DraftDetails* details = d.details(list.details);
    const std::string_view type = d.data_type(list.details);
    const CellValue value = described_value(d.value(), type);
    CellHandle cell = CellHandle::make(d.at(), value);
    if (d.style() != StyleTable::kNone) {
        StyleTable::retain(d.style());
        cell.write()->adopt_style(d.style());
    }
    // A new record's data_type is the code of its value; only a formula, a
    // style the table could not take or another data_type text changes it.
    if (details || type.size() != 1 || type[0] != type_code(tag_of(value))) {
        auto w = cell.write();
        if (details && details->formula) w->set_formula(*details->formula);
        if (details && details->style) {
            const uint16_t style = styles.index(*details->style);
            if (style != StyleTable::kNone) {
                StyleTable::retain(style);
                w->adopt_style(style);
            } else {
                w->set_style(*details->style);
            }
        }
        w->set_data_type(type);
    }
    return cell;
}

std::vector<std::pair<uint64_t, CellHandle>> make_cells(const DraftList& list) {
    std::vector<std::pair<uint64_t, CellHandle>> out;
    out.reserve(list.size());
    const Checkpoint check;
    StyleCache styles;
    for (size_t i = 0; i < list.size(); ++i) {
        check();
        out.emplace_back(list.drafts[i].at().packed(), make_cell(list, i, styles));
    }
    return out;
}

}  // namespace tablomir
