//! A growable vector parameterised by an array type, `SmallVec<[T; N]>`.
//!
//! `N` is the number of elements expected in the common case; the vector reserves that
//! much room on its first push and grows past it like a `Vec`.

use std::fmt;
use std::ops::{Deref, DerefMut};

/// Array types usable as the parameter of [`SmallVec`].
pub trait Array {
    /// Element type.
    type Item;
    /// Number of elements expected in the common case.
    const CAPACITY: usize;
}

impl<T, const N: usize> Array for [T; N] {
    type Item = T;
    const CAPACITY: usize = N;
}

/// A vector of `A::Item`, sized for `A::CAPACITY` elements in the common case.
pub struct SmallVec<A: Array> {
    items: Vec<A::Item>,
}

impl<A: Array> SmallVec<A> {
    /// An empty vector; nothing is allocated until the first push.
    pub fn new() -> Self {
        SmallVec { items: Vec::new() }
    }

    /// An empty vector with room for `capacity` elements.
    pub fn with_capacity(capacity: usize) -> Self {
        SmallVec {
            items: Vec::with_capacity(capacity),
        }
    }

    /// Takes over the elements of `vec`, in order.
    pub fn from_vec(vec: Vec<A::Item>) -> Self {
        SmallVec { items: vec }
    }

    /// Appends one element.
    pub fn push(&mut self, item: A::Item) {
        if self.items.capacity() == 0 {
            self.items.reserve(A::CAPACITY.max(1));
        }
        self.items.push(item);
    }

    /// Removes and returns the last element.
    pub fn pop(&mut self) -> Option<A::Item> {
        self.items.pop()
    }

    /// Inserts an element at `index`, shifting the later ones.
    pub fn insert(&mut self, index: usize, item: A::Item) {
        self.items.insert(index, item);
    }

    /// Removes the element at `index`, shifting the later ones.
    pub fn remove(&mut self, index: usize) -> A::Item {
        self.items.remove(index)
    }

    /// Removes every element.
    pub fn clear(&mut self) {
        self.items.clear();
    }

    /// Number of elements.
    pub fn len(&self) -> usize {
        self.items.len()
    }

    /// True when there is no element.
    pub fn is_empty(&self) -> bool {
        self.items.is_empty()
    }

    /// The elements as a slice.
    pub fn as_slice(&self) -> &[A::Item] {
        &self.items
    }

    /// The elements as a mutable slice.
    pub fn as_mut_slice(&mut self) -> &mut [A::Item] {
        &mut self.items
    }

    /// Gives the elements back as a `Vec`.
    pub fn into_vec(self) -> Vec<A::Item> {
        self.items
    }
}

impl<A: Array> Default for SmallVec<A> {
    fn default() -> Self {
        SmallVec::new()
    }
}

impl<A: Array> Deref for SmallVec<A> {
    type Target = [A::Item];
    fn deref(&self) -> &[A::Item] {
        &self.items
    }
}

impl<A: Array> DerefMut for SmallVec<A> {
    fn deref_mut(&mut self) -> &mut [A::Item] {
        &mut self.items
    }
}

impl<A: Array> Clone for SmallVec<A>
where
    A::Item: Clone,
{
    fn clone(&self) -> Self {
        SmallVec {
            items: self.items.clone(),
        }
    }
}

impl<A: Array> fmt::Debug for SmallVec<A>
where
    A::Item: fmt::Debug,
{
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_list().entries(self.items.iter()).finish()
    }
}

impl<A: Array> PartialEq for SmallVec<A>
where
    A::Item: PartialEq,
{
    fn eq(&self, other: &Self) -> bool {
        self.items == other.items
    }
}

impl<A: Array> Eq for SmallVec<A> where A::Item: Eq {}

impl<A: Array> From<Vec<A::Item>> for SmallVec<A> {
    fn from(vec: Vec<A::Item>) -> Self {
        SmallVec::from_vec(vec)
    }
}

impl<A: Array> FromIterator<A::Item> for SmallVec<A> {
    fn from_iter<It: IntoIterator<Item = A::Item>>(iter: It) -> Self {
        SmallVec {
            items: iter.into_iter().collect(),
        }
    }
}

impl<A: Array> Extend<A::Item> for SmallVec<A> {
    fn extend<It: IntoIterator<Item = A::Item>>(&mut self, iter: It) {
        self.items.extend(iter)
    }
}

impl<A: Array> IntoIterator for SmallVec<A> {
    type Item = A::Item;
    type IntoIter = std::vec::IntoIter<A::Item>;
    fn into_iter(self) -> Self::IntoIter {
        self.items.into_iter()
    }
}

impl<'a, A: Array> IntoIterator for &'a SmallVec<A> {
    type Item = &'a A::Item;
    type IntoIter = std::slice::Iter<'a, A::Item>;
    fn into_iter(self) -> Self::IntoIter {
        self.items.iter()
    }
}

impl<'a, A: Array> IntoIterator for &'a mut SmallVec<A> {
    type Item = &'a mut A::Item;
    type IntoIter = std::slice::IterMut<'a, A::Item>;
    fn into_iter(self) -> Self::IntoIter {
        self.items.iter_mut()
    }
}

#[cfg(test)]
mod tests {
    use super::SmallVec;

    #[test]
    fn push_index_iterate_and_grow_past_capacity() {
        let mut v: SmallVec<[u32; 2]> = SmallVec::new();
        assert!(v.is_empty());
        for i in 0..5 {
            v.push(i * 10);
        }
        assert_eq!(v.len(), 5);
        assert_eq!(v[3], 30);
        assert_eq!((&v).into_iter().copied().sum::<u32>(), 100);
        assert_eq!(
            v.clone().into_iter().collect::<Vec<_>>(),
            vec![0, 10, 20, 30, 40]
        );
        let w: SmallVec<[u32; 2]> = SmallVec::from_vec(vec![0, 10, 20, 30, 40]);
        assert_eq!(v, w);
    }
}
