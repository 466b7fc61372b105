//! A small bit-flag macro: `bitflags! { pub struct Name: u32 { const A = 1; } }`.
//!
//! The struct carries the derives written on it; the macro adds the flag constants and
//! the set operations.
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
//! ```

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
        $vis struct $Name {
            bits: $T,
        }

        #[allow(non_upper_case_globals, dead_code)]
        impl $Name {
            $(
                $(#[$inner])*
                pub const $Flag: $Name = $Name { bits: $value };
            )*

            /// No flag set.
            pub const fn empty() -> $Name {
                $Name { bits: 0 }
            }

            /// Every declared flag set.
            pub const fn all() -> $Name {
                $Name { bits: 0 $(| $value)* }
            }

            /// The raw bits.
            pub const fn bits(&self) -> $T {
                self.bits
            }

            /// The set of `bits`, or `None` when it holds an undeclared bit.
            pub const fn from_bits(bits: $T) -> Option<$Name> {
                if bits & !Self::all().bits == 0 {
                    Some($Name { bits })
                } else {
                    None
                }
            }

            /// The set of the declared bits of `bits`; the others are dropped.
            pub const fn from_bits_truncate(bits: $T) -> $Name {
                $Name { bits: bits & Self::all().bits }
            }

            /// The set of `bits`, undeclared bits kept.
            pub const fn from_bits_retain(bits: $T) -> $Name {
                $Name { bits }
            }

            /// True when no bit is set.
            pub const fn is_empty(&self) -> bool {
                self.bits == 0
            }

            /// True when every declared flag is set.
            pub const fn is_all(&self) -> bool {
                self.bits & Self::all().bits == Self::all().bits
            }

            /// True when every flag of `other` is set here.
            pub const fn contains(&self, other: $Name) -> bool {
                self.bits & other.bits == other.bits
            }

            /// True when a flag of `other` is set here.
            pub const fn intersects(&self, other: $Name) -> bool {
                self.bits & other.bits != 0
            }

            /// Sets the flags of `other`.
            pub fn insert(&mut self, other: $Name) {
                self.bits |= other.bits;
            }

            /// Clears the flags of `other`.
            pub fn remove(&mut self, other: $Name) {
                self.bits &= !other.bits;
            }

            /// Flips the flags of `other`.
            pub fn toggle(&mut self, other: $Name) {
                self.bits ^= other.bits;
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
                $Name { bits: self.bits | other.bits }
            }
        }
        impl ::std::ops::BitOrAssign for $Name {
            fn bitor_assign(&mut self, other: $Name) {
                self.bits |= other.bits;
            }
        }
        impl ::std::ops::BitAnd for $Name {
            type Output = $Name;
            fn bitand(self, other: $Name) -> $Name {
                $Name { bits: self.bits & other.bits }
            }
        }
        impl ::std::ops::BitAndAssign for $Name {
            fn bitand_assign(&mut self, other: $Name) {
                self.bits &= other.bits;
            }
        }
        impl ::std::ops::BitXor for $Name {
            type Output = $Name;
            fn bitxor(self, other: $Name) -> $Name {
                $Name { bits: self.bits ^ other.bits }
            }
        }
        impl ::std::ops::BitXorAssign for $Name {
            fn bitxor_assign(&mut self, other: $Name) {
                self.bits ^= other.bits;
            }
        }
        impl ::std::ops::Sub for $Name {
            type Output = $Name;
            fn sub(self, other: $Name) -> $Name {
                $Name { bits: self.bits & !other.bits }
            }
        }
        impl ::std::ops::SubAssign for $Name {
            fn sub_assign(&mut self, other: $Name) {
                self.bits &= !other.bits;
            }
        }
        impl ::std::ops::Not for $Name {
            type Output = $Name;
            fn not(self) -> $Name {
                Self::from_bits_truncate(!self.bits)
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
