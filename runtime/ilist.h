// Intrusive doubly linked lists through two members of the element:
// `next` (the following element) and `prev_next` (the link that points at
// the element: the list head or the previous element's `next`), so an
// element unlinks itself in constant time without knowing its list.
#pragma once

template <class T> void ilist_push_front(T **head, T *e)
{
    e->next = *head;
    if (*head)
        (*head)->prev_next = &e->next;
    *head = e;
    e->prev_next = head;
}

// Unlinks e from whatever list holds it; nothing when it is in none.
template <class T> void ilist_unlink(T *e)
{
    if (!e->prev_next)
        return;
    *e->prev_next = e->next;
    if (e->next)
        e->next->prev_next = e->prev_next;
    e->next = nullptr;
    e->prev_next = nullptr;
}
