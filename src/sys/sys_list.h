// Unlinking from an intrusive singly linked list: the nodes carry the link
// themselves (a member such as next), and the list is a pointer to the first
// node. Nothing here allocates or frees; the caller owns the nodes and holds
// whatever lock guards the list.
#ifndef SYS_LIST_H
#define SYS_LIST_H

// Takes node out of the list at *head, whose nodes link through the member
// next. Returns true when node was in it; false leaves the list unchanged.
// node itself is not freed and its own link is left as it was.
template <typename T>
bool Sys_ListUnlink(T **head, T *node, T *T::*next) noexcept
{
    for (T **link = head; *link; link = &((*link)->*next)) {
        if (*link == node) {
            *link = node->*next;
            return true;
        }
    }
    return false;
}

// Walks the list at *head front to back, asking leave(node) of every node
// once, and unlinks each node it answers true for; gone(node) runs right
// after that node is unlinked, before the walk goes on. gone may free the
// node and may read the list (it is whole again without the node), but must
// not change it.
template <typename T, typename Leave, typename Gone>
void Sys_ListUnlinkEach(T **head, T *T::*next, Leave &&leave, Gone &&gone)
{
    for (T **link = head; *link;) {
        T *node = *link;
        if (!leave(node)) {
            link = &(node->*next);
            continue;
        }
        *link = node->*next;
        gone(node);
    }
}

#endif
