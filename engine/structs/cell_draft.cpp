/*
 * Turns a list of drafts into a sheet's columns. Each draft's value text is read according to its
 * data_type, its style comes from the style table or from its details, and the cell goes into a
 * ColumnsBuilder that then finishes the sheet.
 */
#include "cell_draft.hpp"

#include "../pool.hpp"

namespace tablomir {

CellValue described_value(std::optional<std::string_view> value, std::string_view data_type) {
    if (!value) return Empty{};
    // Data_type "s" keeps the text as it is: "12" stays the String "12", while with "n"
    // classification makes it the Integer 12.
    if (data_type == "s") return CellValue(std::in_place_type<std::string_view>, *value);
    return classify_text(*value);
}

void add_draft(ColumnsBuilder& out, const DraftList& list, size_t i) {
    const CellDraft& d = list.drafts[i];
    const DraftDetails* details = d.details(list.details);
    const std::string_view type = d.data_type(list.details);
    std::optional<std::string_view> style;
    // A style table index takes precedence; a style is among the details only when the table could
    // not take it.
    if (d.style() != StyleTable::kNone) style = StyleTable::text(d.style());
    else if (details && details->style) style = details->style;
    out.add(d.at(), described_value(d.value(), type), details ? details->formula : std::nullopt, type, style);
}

ColumnsHandle sheet_columns(const DraftList& list) {
    ColumnsBuilder out;
    out.reserve(list.size());
    const Checkpoint check;
    for (size_t i = 0; i < list.size(); ++i) {
        // The checkpoint runs once per 1024 drafts (at i = 0, 1024, 2048, …), not once per draft.
        if (i % 1024 == 0) check();
        add_draft(out, list, i);
    }
    return out.finish_sheet();
}

}  // namespace tablomir
