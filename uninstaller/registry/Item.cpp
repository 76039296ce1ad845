/*
 * Supplies the defaults for items without attributes, deletion handling, load errors or values.
 */
#include "registry/Item.h"

namespace Common::Registry {

std::unique_ptr<ItemProps> Item::GetProps() { return nullptr; }
void Item::MarkDeleted() {}
Error Item::GetLoadError() const { return Success; }
Sort ItemIterator::GetSort() const { return KEY_SORT; }

}  // namespace Common::Registry
