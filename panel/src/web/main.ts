import '../app.css';
import { mount } from 'svelte';
import WebDashboard from './WebDashboard.svelte';
import { currentLocale, textDirection } from '../lib/i18n';

const locale = currentLocale();
document.documentElement.lang = locale;
document.documentElement.dir = textDirection(locale);

mount(WebDashboard, { target: document.getElementById('app')! });
