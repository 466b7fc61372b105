//! A small bit-flag macro: `bitflags! { pub struct Name: u32 { const A = 1; } }`.
//!
//! The struct carries the derives written on it; the macro adds the flag constants and
//! the set operations. A derived `Debug` names the flags that are set, as
//! `Edges(Top | Left)`; bits that no flag declares follow in hex (`Edges(Top | 0x8)`),
//! and the empty set is `Edges(0x0)`.
//!
//! ```
//! bitflags::bitflags! {
//!     #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
//!     pub struct Edges: u32 {
//!         const Top = 1;
//!         const Left = 4;
//!     }
//! }
//! let both = Edges::Top | Edges::Left;
//! assert_eq!(both.bits(), 5);
//! assert!(both.contains(Edges::Left));
//! assert_eq!(Edges::from_bits(2), None);
//! assert_eq!(Edges::from_bits_truncate(7), both);
//! assert_eq!(format!("{:?}", both), "Edges(Top | Left)");
//! ```

use std::fmt;
use std::hash::{Hash, Hasher};
use std::marker::PhantomData;
use std::ops::{BitAnd, Not};

/// What the macro's expansion uses; not for direct use.
#[doc(hidden)]
pub mod __private {
    pub use super::{Bits, Named};
}

/// The flags `F` declares, with their names, in declaration order.
#[doc(hidden)]
pub trait Named<B: 'static> {
    const FLAGS: &'static [(&'static str, B)];
}

/// The bits of a flag struct `F`: the one field of the struct, so that the struct's
/// derives apply to it and its `Debug` can name the flags of `F`.
#[doc(hidden)]
pub struct Bits<F, B> {
    pub bits: B,
    pub flags: PhantomData<fn() -> F>,
}

impl<F, B> Bits<F, B> {
    pub const fn new(bits: B) -> Bits<F, B> {
        Bits {
            bits,
            flags: PhantomData,
        }
    }
}

impl<F, B: Copy> Clone for Bits<F, B> {
    fn clone(&self) -> Self {
        *self
    }
}

impl<F, B: Copy> Copy for Bits<F, B> {}

impl<F, B: PartialEq> PartialEq for Bits<F, B> {
    fn eq(&self, other: &Self) -> bool {
        self.bits == other.bits
    }
}

impl<F, B: Eq> Eq for Bits<F, B> {}

impl<F, B: PartialOrd> PartialOrd for Bits<F, B> {
    fn partial_cmp(&self, other: &Self) -> Option<std::cmp::Ordering> {
        self.bits.partial_cmp(&other.bits)
    }
}

impl<F, B: Ord> Ord for Bits<F, B> {
    fn cmp(&self, other: &Self) -> std::cmp::Ordering {
        self.bits.cmp(&other.bits)
    }
}

impl<F, B: Hash> Hash for Bits<F, B> {
    fn hash<H: Hasher>(&self, state: &mut H) {
        self.bits.hash(state)
    }
}

impl<F, B: Default> Default for Bits<F, B> {
    fn default() -> Self {
        Bits::new(B::default())
    }
}

/// The names of the declared flags that are set, joined by ` | ` (a flag only while
/// some of its bits are not named yet), then the bits left over in hex; `0x0` when
/// nothing is set.
impl<F, B> fmt::Debug for Bits<F, B>
where
    F: Named<B>,
    B: Copy + Eq + Default + fmt::LowerHex + BitAnd<Output = B> + Not<Output = B> + 'static,
{
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let zero = B::default();
        if self.bits == zero {
            return write!(f, "{:#x}", zero);
        }
        let mut remaining = self.bits;
        let mut first = true;
        for &(name, flag) in F::FLAGS {
            if remaining == zero {
                break;
            }
            if self.bits & flag == flag && remaining & flag != zero {
                remaining = remaining & !flag;
                f.write_str(if first { "" } else { " | " })?;
                f.write_str(name)?;
                first = false;
            }
        }
        if remaining != zero {
            f.write_str(if first { "" } else { " | " })?;
            write!(f, "{:#x}", remaining)?;
        }
        Ok(())
    }
}

#[macro_export]
macro_rules! bitflags {
    (
        $(#[$outer:meta])*
        $vis:vis struct $Name:ident: $T:ty {
            $(
                $(#[$inner:meta])*
                const $Flag:ident = $value:expr;
            )*
        }
        $($rest:tt)*
    ) => {
        $(#[$outer])*
        $vis struct $Name($crate::__private::Bits<$Name, $T>);

        impl $crate::__private::Named<$T> for $Name {
            const FLAGS: &'static [(&'static str, $T)] = &[$((stringify!($Flag), $value)),*];
        }

        #[allow(non_upper_case_globals, dead_code)]
        impl $Name {
            $(
                $(#[$inner])*
                pub const $Flag: $Name = $Name::from_bits_retain($value);
            )*

            /// No flag set.
            pub const fn empty() -> $Name {
                $Name::from_bits_retain(0)
            }

            /// Every declared flag set.
            pub const fn all() -> $Name {
                $Name::from_bits_retain(0 $(| $value)*)
            }

            /// The raw bits.
            pub const fn bits(&self) -> $T {
                self.0.bits
            }

            /// The set of `bits`, or `None` when it holds an undeclared bit.
            pub const fn from_bits(bits: $T) -> Option<$Name> {
                if bits & !Self::all().0.bits == 0 {
                    Some($Name::from_bits_retain(bits))
                } else {
                    None
                }
            }

            /// The set of the declared bits of `bits`; the others are dropped.
            pub const fn from_bits_truncate(bits: $T) -> $Name {
                $Name::from_bits_retain(bits & Self::all().0.bits)
            }

            /// The set of `bits`, undeclared bits kept.
            pub const fn from_bits_retain(bits: $T) -> $Name {
                $Name($crate::__private::Bits::new(bits))
            }

            /// True when no bit is set.
            pub const fn is_empty(&self) -> bool {
                self.0.bits == 0
            }

            /// True when every declared flag is set.
            pub const fn is_all(&self) -> bool {
                self.0.bits & Self::all().0.bits == Self::all().0.bits
            }

            /// True when every flag of `other` is set here.
            pub const fn contains(&self, other: $Name) -> bool {
                self.0.bits & other.0.bits == other.0.bits
            }

            /// True when a flag of `other` is set here.
            pub const fn intersects(&self, other: $Name) -> bool {
                self.0.bits & other.0.bits != 0
            }

            /// Sets the flags of `other`.
            pub fn insert(&mut self, other: $Name) {
                self.0.bits |= other.0.bits;
            }

            /// Clears the flags of `other`.
            pub fn remove(&mut self, other: $Name) {
                self.0.bits &= !other.0.bits;
            }

            /// Flips the flags of `other`.
            pub fn toggle(&mut self, other: $Name) {
                self.0.bits ^= other.0.bits;
            }

            /// Sets or clears the flags of `other`.
            pub fn set(&mut self, other: $Name, value: bool) {
                if value {
                    self.insert(other)
                } else {
                    self.remove(other)
                }
            }
        }

        impl ::std::ops::BitOr for $Name {
            type Output = $Name;
            fn bitor(self, other: $Name) -> $Name {
                $Name::from_bits_retain(self.0.bits | other.0.bits)
            }
        }
        impl ::std::ops::BitOrAssign for $Name {
            fn bitor_assign(&mut self, other: $Name) {
                self.0.bits |= other.0.bits;
            }
        }
        impl ::std::ops::BitAnd for $Name {
            type Output = $Name;
            fn bitand(self, other: $Name) -> $Name {
                $Name::from_bits_retain(self.0.bits & other.0.bits)
            }
        }
        impl ::std::ops::BitAndAssign for $Name {
            fn bitand_assign(&mut self, other: $Name) {
                self.0.bits &= other.0.bits;
            }
        }
        impl ::std::ops::BitXor for $Name {
            type Output = $Name;
            fn bitxor(self, other: $Name) -> $Name {
                $Name::from_bits_retain(self.0.bits ^ other.0.bits)
            }
        }
        impl ::std::ops::BitXorAssign for $Name {
            fn bitxor_assign(&mut self, other: $Name) {
                self.0.bits ^= other.0.bits;
            }
        }
        impl ::std::ops::Sub for $Name {
            type Output = $Name;
            fn sub(self, other: $Name) -> $Name {
                $Name::from_bits_retain(self.0.bits & !other.0.bits)
            }
        }
        impl ::std::ops::SubAssign for $Name {
            fn sub_assign(&mut self, other: $Name) {
                self.0.bits &= !other.0.bits;
            }
        }
        impl ::std::ops::Not for $Name {
            type Output = $Name;
            fn not(self) -> $Name {
                Self::from_bits_truncate(!self.0.bits)
            }
        }

        $crate::bitflags! { $($rest)* }
    };
    () => {};
}

#[cfg(test)]
mod tests {
    crate::bitflags! {
        #[doc = "Resize edges"]
        #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
        pub struct Edges: u32 {
            #[doc = "the top edge"]
            const Top = 1;
            const Bottom = 2;
            const Left = 4;
        }
    }

    crate::bitflags! {
        #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
        pub struct Nothing: u32 {
        }
    }

    #[test]
    fn from_bits_rejects_undeclared_bits() {
        for (bits, expected) in [
            (0, Some(Edges::empty())),
            (5, Some(Edges::Top | Edges::Left)),
            (7, Some(Edges::all())),
            (8, None),
            (9, None),
        ] {
            assert_eq!(Edges::from_bits(bits), expected, "bits {}", bits);
        }
        assert_eq!(Edges::from_bits_truncate(9), Edges::Top);
        assert_eq!(Nothing::from_bits(0), Some(Nothing::empty()));
        assert_eq!(Nothing::from_bits(1), None);
    }

    crate::bitflags! {
        #[derive(Clone, Copy, Debug, Eq, Hash, PartialEq)]
        pub struct Modes: u32 {
            const None = 0;
            const Read = 1;
            const Write = 2;
            const ReadWrite = 3;
            const Exec = 4;
        }
    }

    #[test]
    fn debug_names_the_flags_set_and_shows_the_rest_in_hex() {
        for (value, text) in [
            (Edges::Top | Edges::Left, "Edges(Top | Left)"),
            (Edges::Bottom, "Edges(Bottom)"),
            (Edges::empty(), "Edges(0x0)"),
            (Edges::from_bits_retain(1 | 8 | 16), "Edges(Top | 0x18)"),
            (Edges::from_bits_retain(32), "Edges(0x20)"),
        ] {
            assert_eq!(format!("{:?}", value), text);
        }
        // A flag of several bits is named when all its bits are set and one of them is not
        // named yet; a flag of no bits never is.
        for (bits, text) in [
            (3, "Modes(Read | Write)"),
            (7, "Modes(Read | Write | Exec)"),
            (0, "Modes(0x0)"),
            (4, "Modes(Exec)"),
        ] {
            assert_eq!(format!("{:?}", Modes::from_bits_retain(bits)), text);
        }
        assert_eq!(
            format!("{:?}", Nothing::from_bits_retain(2)),
            "Nothing(0x2)"
        );
    }

    #[test]
    fn set_operations() {
        let mut e = Edges::Top | Edges::Bottom;
        assert!(e.contains(Edges::Top) && !e.contains(Edges::Top | Edges::Left));
        e |= Edges::Left;
        assert!(e.is_all());
        e.remove(Edges::Bottom);
        assert_eq!(e.bits(), 5);
        assert_eq!((e & Edges::Left).bits(), 4);
        assert_eq!(!e, Edges::Bottom);
        assert_eq!(e - Edges::Top, Edges::Left);
        e.toggle(Edges::Top);
        assert_eq!(e, Edges::Left);
    }
}
