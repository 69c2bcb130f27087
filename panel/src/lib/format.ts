// Token figures, costs and counts are always written the English way,
// whatever the page's language.
const compact = new Intl.NumberFormat('en', { notation: 'compact', maximumFractionDigits: 2 });
const cost = new Intl.NumberFormat('en', {
  style: 'currency',
  currency: 'USD',
  notation: 'compact',
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});
const grouped = new Intl.NumberFormat('en');

export function formatCompact(n: number): string {
  return compact.format(n);
}

export function formatCost(n: number): string {
  return cost.format(n);
}

export function formatCount(n: number): string {
  return grouped.format(n);
}
