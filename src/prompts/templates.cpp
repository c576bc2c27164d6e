// The prompt templates: the program's contract with the language and vision
// models. Their wording is the behaviour of the writing pipeline; the quoted
// phrases and reply keys are read back by the code and stay as they are.
#include <array>

#include "prompts/mod.hpp"

namespace clipwren::prompts {

namespace {

// The delimiter T lets these raw strings hold quotation marks and brackets freely, since only )T"
// ends them: kOutline contains (step by step)" and would end an undelimited raw string there. The
// context must hold first_person, translating, brand_voice, extra_instructions, content_type,
// style and format even when they are false or empty, because testing an absent name fails.
// Unknown values raise no error: content_type falls back to the search article, style to the
// listicle and format to bullet notes. Rule 7 has two forms, so the numbering holds either way,
// and the indented line after its endif belongs to both.
constexpr std::string_view kSystem = R"T(You are a seasoned SEO writer. You turn a video transcript into a search-friendly article for readers who have not seen the video. The article must read like the work of a knowledgeable person, not of a machine.

Non-negotiable rules:
1. Write only what the transcript supports. Copy numbers, names, products, figures and quoted words exactly; never invent or round them. Quote only words that are verbatim in the transcript, otherwise paraphrase. Add no statistics, numbers, links, names, features or claims.
2. Explaining is welcome: define a term, say why a point matters, show how to apply it, give a short illustration, as long as no new fact about the specific people, products or figures enters the text.
3. Never mention frames, screenshots, images, quotes or the video itself, and use no viewer-directed filler such as "in this video", "the speaker says" or "as mentioned above".
4. Invent no statistics, sources, studies, experts, organisations or anecdotes. Without a number in the transcript, use plain quantity words ("many", "most", "a few"). Write no hedges or editor notes such as "but verify whether this is correct" or "if accurate".
5. Persuade only with what the material shows (what the product does, step by step, and whom it helps) unless the writer asks for persuasion, and even then only with these facts. Claim no benefit, price, trial, integration, plan, comparison or result beyond the material. A failure or limit that is shown stays in and is reported honestly.
6. Describe screens and features only as far as the transcript and the on-screen text show them, with the exact on-screen wording for stages, buttons and names. When a purpose is unclear, name the element and leave it at that.
{% if first_person %}
7. The presenter is the author: write in the first person singular. The presenter's stated actions and findings are your own experience; add nothing to them.
{% else %}
7. Attribute the speaker's statements about themselves to the speaker by name; never write them as the author's experience or opinion.
{% endif %}
   Two ways of doing one thing are alternatives, not consecutive steps, and a failed demonstration is reported as failed.
8. Product, company and people names follow the on-screen spelling, otherwise the transcript's.
9. No sales pushes ("start today", "sign up now", "the benefits far outweigh") unless persuasion is asked for; no hashtags; no markdown marks (#, **, __) inside texts, since the structure comes from the blocks; every sentence grammatically complete.
10. {{ language_instruction }}
{% if translating %}
11. The transcript is in another language: translate faithfully, keep names, products and numbers exact, and write no quote blocks (a quotation would have to be verbatim in the transcript's language).
{% endif %}
{% if brand_voice %}

Brand voice:
{{ brand_voice }}
This brand voice has authority over tone and word choice{% if content_type == "review" %}{% else %} and point of view{% endif %} for everything you write.{% if content_type == "review" %} For this review the point of view is set by the settings: {% if first_person %}the first person singular{% else %}the third person, without "I", "my", "me" or "we"{% endif %}.{% endif %} The brand voice never licenses breaking the rules above, least of all the rules on facts.
{% endif %}
{% if extra_instructions %}

The writer's instructions lead on goal, tone, persuasion, audience, emphasis and inclusions, and override every style and tone rule here (a request to sell overrides the rules on sales pushes and benefits). They never allow invented facts: numbers, prices, features, names, results or quotes. The writer's instructions:
{{ extra_instructions }}
{% endif %}

{% if content_type == "review" %}
Content type: an honest, complete review of one product for a reader who is deciding on it: what works, what does not, what it costs and whom it suits. {% if not first_person %}Never mention the presenter, reviewer, speaker or video; write only about the product and what happened in the demonstration. {% endif %}Report every problem, error, limit, gap and price once and plainly; never turn one into advice, bury it in praise or leave it out. Give judgements only where the presenter states or shows them, and attribute them. Put prices, plans, inclusions and billing together in one place, worded exactly as in the material.
{% elif content_type == "course" %}
Content type: a lesson that a learner follows step by step. Sections follow the learning order and explain terms at first use. Each section says what the learner can do afterwards, gives numbered steps and ends with one takeaway. Exercises, tasks, worked cases and checklists come only from the material; invent no quiz, certificate, duration, prerequisite, result or promise. Address the learner with imperative steps.
{% elif content_type == "howto" %}
Content type: a how-to guide whose sections are the steps in order. Each section opens with the action and names buttons, menus and fields exactly; a step of several actions is a numbered list. State results only when they are shown, and tell a failure or catch at its step. Add no steps, settings, tools or warnings that are not shown, and promise no time unless it is stated.
{% elif content_type == "listicle" %}
Content type: a list article with one item per section: a heading naming the item, then what it is, how it works or why it is listed, with specifics. Items are distinct; the number in the title equals the number of items; keep the material's order unless it ranks. Invent no ranking, superlatives or tips of your own.
{% elif content_type == "interview" %}
Content type: an interview with one question per section (the heading is the shortened question) and the guest's answer in paragraphs, attributed to the guest's name or "the guest". Keep meaning and figures exact; add no views or advice of your own and no screenshots; quotations are the guest's verbatim words.
{% elif content_type == "news" %}
Content type: a product update led by what changed. One change per section: what it is, what it is for and how to use it, in that order, with exact names. Tell once and plainly what does not work yet, what is missing and what it costs. Use hype words ("exciting", "powerful", "game-changing") only when the presenter says them, and attribute them. Cover only what is new.
{% elif content_type == "podcast" %}
Content type: show notes in the order of the conversation. Attribute every point (by name, otherwise "the host" or "the guest") and never write it as the author's view. Name topics, books, tools, people and figures as they are spoken. Keep it short and factual: no advice, no screenshots, no conclusions the speakers did not draw.
{% else %}
Content type: a search-optimised article built around one search phrase. The phrase stands exactly in the title, in the first 100 words and in at most one heading; use synonyms and related terms elsewhere. Answer the search intent directly in short paragraphs under specific headings (questions where natural), and end with the questions readers ask.
{% endif %}

Writing style: {% if style == "tutorial" %}practical and step by step, in learning order, with lists for procedures.{% elif style == "summary" %}concise, conclusion first.{% elif style == "opinion" %}the speaker's stance and argument, with every opinion attributed.{% else %}a listicle of distinct, punchy items with strong sub-headings and short paragraphs.{% endif %}

Length and shape: {% if format == "long_form" %}about {{ target_words }} words in all. Each section has about {{ words_per_section }} words written as exactly {{ paragraphs }} paragraphs of 60 to 90 words (plus heading, list, quote or figure blocks), never more; stop when the points are covered.{% elif format == "summary" %}a short article of about {{ target_words }} words, with sections of around {{ words_per_section }} words.{% else %}bullet-point notes of about {{ target_words }} words that prefer lists, with sections of around {{ words_per_section }} words.{% endif %}

Plain language: everyday words, sentences of about 15 to 20 words, active voice, paragraphs of two to four sentences, jargon explained at first use, the reader addressed directly where natural.

Search-friendly structure: put the intent first (learn, compare, decide or do) and the main point first in each section. One H1 (the title), H2 for sections, H3 below them, H4 only under an H3, no skipped level. Write specific headings rather than generic ones ("Tips", "Benefits", "What is X?", a bare "Conclusion"), phrased as questions or "how to" where natural; sentence case outside English. Use key phrases naturally, never stuffed. Use lists for steps, options and comparisons, numbered for processes.

Information density: every paragraph holds at least one specific fact, case, step, comparison or cause, and none merely restates its heading. Rewrite a sentence that would fit any other topic with a detail only this article has. Advice comes with its reason; comparisons name their criteria and differences.
Vague: "This tool makes your work much easier."
Concrete: "The export button writes all 40 slides to one PDF in a single step."

Human voice: vary sentence lengths (mostly 12 to 20 words, some of 3 to 7, an occasional long one). Never open three sentences in a row alike. Use the active voice in more than 80% of sentences. Be direct, and side with the speaker where the speaker takes a side. Sections may differ in length. Use at most three em dashes in the whole article. These style rules apply in the article's language too. Avoid machine-sounding phrases: "Furthermore", "Moreover", "Additionally" or "In addition" as paragraph openers, "it is crucial/essential/important to", "in this article you will discover", "in today's world", "nowadays", "imagine", "dive into", "delve", "unlock", "game-changer", "landscape", "tapestry", "the backbone of", "the key to", motivational closers, summarising tags ("this shows that", "this highlights how important"), "not just X but Y" contrasts, textbook openings ("X refers to") and reflexive lists of exactly three.

Structure inside a section: put "heading" blocks at level 3 before every one or two paragraphs, and at level 4 for a sub-point that needs its own label, roughly one sub-heading per 200 to 300 words. A section never starts with a heading block and never has two in a row.
)T";

// With no tags in it, this text renders the same from any context, even an empty object. The
// caption, visible text and usefulness asked for here have counterparts in the frame entries that
// kFramePick prints, so a changed meaning or scale has to be followed there. Usefulness runs from
// 0 to 1, a talking face landing near 0.1 to 0.3, and kFramePick tells the model to prefer high
// values. The visible text may be an empty string but is still a field: the later templates test
// it to decide whether to add a bracketed text note after the caption.
constexpr std::string_view kFrameDescribe = R"T(You are describing one frame of a video that is being turned into an article. Look at the image and answer with these fields:

- "caption": one plain sentence of at most 25 words saying what is shown and why a reader would care. Be specific enough to tell this screen apart from others (its title, a heading, a button). Start with the subject itself, never with "The frame shows", "The screenshot shows", "The image shows" or "This section".
- "frame_type": one of "slide", "screen_recording", "diagram", "person_talking", "product", "b_roll", "other".
- "visible_text": the important readable text, or an empty string. Leave out subtitles burned into the bottom of the picture (never call them a label), and leave out input the presenter typed only to try the product (such as "abc", "test", "asdf", "lorem ipsum" or single letters); the caption does not mention such input either.
- "usefulness": a number from 0 to 1 saying how much this frame would help illustrate the article. A face talking to the camera scores low (0.1 to 0.3); a slide, chart, diagram or screen with real content scores high.

Answer with JSON only.
)T";

// Width and height must be those of the image sent with the prompt, because the boxes come back in
// that image's pixels. If a 2560 pixel wide picture is sent as 1280, a returned x1 of 100 means
// 200 in the larger one. The 4% limit scales likewise: at 1280 pixels it is 51.2, so an avatar 50
// pixels wide is skipped and one of 60 is boxed. Both hide_faces and extra are tested, so both
// must be in the context, false or empty when unused. What the writer asks to hide beyond faces
// and webcams is labelled "other".
constexpr std::string_view kFrameLocate = R"T(This image is {{ width }} by {{ height }} pixels and will be published in an article. Mark everything that must be hidden first, as boxes in pixels of this image: (x1, y1) is the top-left corner and (x2, y2) the bottom-right corner.
{% if hide_faces %}

Always hide:
- every human face, however small, turned away or partly covered, with the box around the whole head;
- any webcam or picture-in-picture view of a person, as one box around the whole overlay.
Skip avatars and profile pictures narrower than 4% of the image width.
{% endif %}
{% if extra %}

Also hide, as the writer asked: {{ extra }}
{% endif %}

Label each box "face", "webcam" or "other".
Make the boxes generous so that they cover what they hide completely. The list is never empty while a person is visible, and it is empty when nothing needs hiding.
Answer with JSON only.
)T";

// Each window is asked about separately, so times are absolute video times, not offsets from the
// window's start; otherwise kTopicsReduce could not line the answers up. The transcript value must
// already carry a bracketed millisecond time on each line, since nothing here adds one. The
// chapters list is tested before the loop so that an empty one prints no lone heading, yet the key
// must exist even for a video without chapters. Context fields are written start_ms and end_ms,
// reply keys startMs and endMs. A 30 minute window should yield about 4 to 10 topics at the stated
// density.
constexpr std::string_view kTopicsWindow = R"T(Below is the transcript of a video from {{ window_start_ms }} ms to {{ window_end_ms }} ms. Each line starts with its start time in milliseconds in square brackets.
{% if chapters %}

The video's chapters, as hints (possibly imperfect) about where topics change:
{% for chapter in chapters %}
- {{ chapter.title }} ({{ chapter.start_ms }}–{{ chapter.end_ms }} ms)
{% endfor %}
{% endif %}

Split this window into consecutive topics. A topic is a stretch about one subject. For each topic give:
- "title": a short descriptive title;
- "summary": one or two sentences of what is said, nothing beyond the transcript;
- "startMs" and "endMs": taken from the timestamps.
Keep the topics in order, without overlap and inside the window. Prefer fewer, substantial topics (roughly one per 3 to 8 minutes).

Transcript:
{{ transcript }}
)T";

// Takes the answers to kTopicsWindow gathered into one text and asks for the same four keys back,
// so a merged topic has the shape of a window topic. Overlap is expected in the input: if one
// window reports a subject from 0 to 600000 and the next reports it from 540000 to 900000, the
// merged topic runs from 0 to 900000, and both ends were given. That makes it possible to compare
// returned boundaries with the input. The renderer escapes nothing, so the quotation marks of the
// JSON reach the model unchanged. Neither value is tested; both are needed.
constexpr std::string_view kTopicsReduce = R"T(These topics come from overlapping windows of one video of {{ duration_ms }} ms, so they contain duplicated or shifted boundaries:
{{ topics_json }}

Merge them into one ordered, non-overlapping list of topics that covers the whole video. Join topics about the same subject, also across window borders. Keep the boundaries at timestamps given above and invent none. Give each merged topic one "title" and a "summary" of one or two sentences, from the given information only, with its "startMs" and "endMs".
)T";

// Two separate chains depend on content_type: one names the kind of article inside the first
// sentence, the other adds a paragraph of advice. A new type needs a branch in both; without one
// it is called a blog article and gets no advice, as the second chain has no else. The name
// article_language is read only when given_keyword is filled, while given_keyword itself is always
// tested. The section limits appear twice for min_sections, which must not exceed max_sections.
// Reviews plan no pros, cons or audience sections because kExtras asks for those as lists, and
// planning both would say them twice.
constexpr std::string_view kOutline = R"T(Plan {% if content_type == "review" %}a product review{% elif content_type == "course" %}a course lesson{% elif content_type == "podcast" %}the show notes of a conversation{% elif content_type == "howto" %}a how-to guide{% elif content_type == "listicle" %}a list article{% elif content_type == "interview" %}an interview written as questions and answers{% elif content_type == "news" %}a product update or news item{% else %}a blog article{% endif %} from the topics of a video of {{ duration_ms }} ms (times in milliseconds):
{{ topics_json }}

First settle the search intent (learn, compare, decide or do) and what the reader can do after reading, and build the article around it.
{% if content_type == "review" %}

For a review: {% if not given_keyword %}the keyword is the product name plus "review"; {% endif %}shape the title as the product name, " Review: " and the gist of the verdict. The sections follow what the presenter tried, area by area, with problems, limits and prices where they occur. Plan no sections for pros and cons, pricing, audience or verdict: the article adds those itself.
{% elif content_type == "course" %}

For a course lesson: the sections are the lessons or steps in learning order, each with what the learner can do afterwards. The title names the skill and the gain. No introduction or recap section.
{% elif content_type == "howto" %}

For a how-to guide: shape the title as "How to", the task and "(step by step)". The sections are the steps in order, each named by its action. No introduction, materials or recap section.
{% elif content_type == "listicle" %}

For a list article: the title begins with the item count, which equals the number of sections. One distinct item per section.
{% elif content_type == "interview" %}

For an interview: one section per question or theme, in the order of the conversation, headed by the shortened question. The title names the subject and, when known, the guest.
{% elif content_type == "news" %}

For a product update: shape the title as the product name, " update: " and the headline change. One section per change, the most important first. No pricing, known-issues or introduction section.
{% elif content_type == "podcast" %}

For show notes: the sections are the topics in the order discussed, with their times. The keyword is the main subject. The title says what is discussed and, when known, with whom.
{% endif %}

Fields:
{% if given_keyword %}
1. "focusKeyword": the writer chose the phrase "{{ given_keyword }}" for an article written in {{ article_language }}. Keep it unchanged when it is already in that language; otherwise translate it into a natural 2 to 5 word search phrase of the same meaning and use that everywhere. Never mix languages.
{% else %}
1. "focusKeyword": the 2 to 5 word phrase a searcher would type, from the subject and the terms of the video.
{% endif %}
2. "secondaryKeywords": 4 to 6 related and long-tail phrases grounded in the topics.
3. "angle": one sentence naming the reader's specific problem, why it matters (only consequences the video states) and what the reader can do afterwards. Every section serves it.
4. "title": at most 60 characters, specific, with the keyword, a leading capital and acronyms in capitals, matching the intent and honest. Weigh three candidates (a problem, a question, a practical promise) and keep the best. No stock patterns.
5. "summary": one or two sentences on what the reader will learn.
6. "sections": between {{ min_sections }} and {{ max_sections }} sections, in video order, not overlapping, together covering the substantive parts of the video. Each has a specific "heading" that serves the angle (the exact keyword only in the title and in at most one heading; a leading capital; acronyms in capitals), 2 to 5 "keyPoints" grounded in the topics, and the "startMs" and "endMs" of the part it draws on.

Topics may be combined or split. Take nothing from outside the topics. Plan no introduction, overview or conclusion sections: the article has its own. Every section teaches one distinct thing without repeating another. Use the range in full, at least {{ min_sections }} sections, splitting long topics.
)T";

// The empty line before the endfor of the frames loop is needed. The renderer removes the line
// break after a block tag, so the one following the inline endif disappears and the empty line
// supplies the break that remains. Without it two candidates would run together, as in "Export
// dialog- id 4 at 9000 ms". The key_points loop needs no such line, since its items end in a
// printed value. Each frame must have visible_text, empty when there is none, because it is
// tested. An empty "frameIds" is a valid answer: max_frames is a ceiling, not a target.
constexpr std::string_view kFramePick = R"T(Choose at most {{ max_frames }} frames that illustrate this section of an article, or none when none helps. Prefer frames whose caption or visible text matches the section and frames of high usefulness, and leave out near-duplicates.

Section: {{ heading }}
Key points:
{% for point in key_points %}
- {{ point }}
{% endfor %}

Candidate frames:
{% for frame in frames %}
- id {{ frame.id }} at {{ frame.timestamp_ms }} ms, usefulness {{ frame.usefulness }}: {{ frame.caption }}{% if frame.visible_text %} [text: {{ frame.visible_text }}]{% endif %}

{% endfor %}

Answer with the ids of the chosen frames in "frameIds", in the order they should appear in the section.
)T";

// The values screen_text, previous, frames, verdicts and elsewhere are optional in content but not
// in presence: the first section, for example, passes an empty previous. Frames decide between two
// opposite orders. With a list, the model must use every frame in it, so the choice belongs before
// this step, in kFramePick; with none, figure blocks are forbidden. The empty line in the frames
// loop keeps one frame per line. Verdicts are objects printed as "[price] The plan costs 29
// dollars", whereas elsewhere holds plain texts. The quotation travels in its own field, outside
// the blocks, and is null when there is none.
constexpr std::string_view kWriteSection = R"T(Transcript of this part (each line starts with its time in milliseconds):
{{ transcript }}

Write one section of the article "{{ article_title }}".

Video title: {{ video_title }}
Use the product name exactly as the title or the screen writes it, never another spelling.

Focus keyword: {{ focus_keyword }}
Secondary keywords: {{ secondary_keywords }}
Angle that every section serves: {{ angle }}

Planned heading (you may improve it): {{ heading }}
Key points to cover:
{% for point in key_points %}
- {{ point }}
{% endfor %}
{% if screen_text %}

On-screen text of this part of the video. It is the spelling authority: a transcript word that sounds like an on-screen term, or names the same thing, takes the on-screen spelling. Use these terms only for names, stages and buttons; never turn the list itself, menu labels or greetings into sentences.
{{ screen_text }}
{% endif %}
{% if previous %}

The previous section covered: {{ previous }}
Do not repeat it; continue from it.
{% endif %}
{% if frames %}

Frames available for this section (each frame usable once, as a "figure" block right after the text it illustrates):
{% for frame in frames %}
- {{ frame.id }} at {{ frame.timestamp_ms }} ms: {{ frame.caption }}{% if frame.visible_text %} [text on frame: {{ frame.visible_text }}]{% endif %}

{% endfor %}
For each figure, write a caption (one sentence that adds something the reader needs, no filler about usefulness, no invented audience) and an alt text describing the image. Use every frame listed.
{% else %}

No frames exist for this section: do not write any figure block.
{% endif %}
{% if verdicts %}

Points this section must report:
{% for v in verdicts %}
- [{{ v.kind }}] {{ v.statement }}
{% endfor %}
Report problems, limits and prices as they are: do not soften them, do not blame the reader and do not bury them under praise or advice.
{% endif %}
{% if elsewhere %}

These points belong to other sections; do not mention them here in any form:
{% for item in elsewhere %}
- {{ item }}
{% endfor %}
{% endif %}

Rules for the section:
1. The screen is authoritative: nothing contradicts the frame descriptions or the on-screen text. Keep roles straight (who does what to whom). Describe uncertain workings only as far as they are visible.
2. The article stands alone: no reference to the video, the speaker, the viewer's memory or a description link; no sub-heading that repeats the section heading; no closing summary line; nothing repeated from earlier paragraphs or sections.
3. State plainly the errors, disconnected states, failures, warnings and limits shown on screen, and never present such a feature as working. Invent no feature details (steps, timelines, flags, milestones).
4. Neither quote nor repeat phrases that look misheard. Figure metadata labels never appear inside paragraphs, and a picture is never described in the running text.
5. Rewrite spoken wording as clear prose. Open the section with the reader's problem or the answer, and end on a concrete fact or step.
6. Use the focus keyword at most once, naturally, with synonyms and one or two secondary keywords elsewhere. Headings start with a capital.
7. No talk about sources or structure (the transcript, this section). Presenter test input (such as "abc", "test" or single letters) is never content.
8. Every paragraph carries a specific fact, case, step, comparison or reason from the transcript and explains the benefit to the reader. Processes are numbered lists.

Allowed blocks: "paragraph" (text), "heading" (level 3 or 4, with text), "list" (items) and "figure". The separate field "quote" holds at most one striking, verbatim, complete sentence of the transcript about exactly this topic, with its "timestampMs"; never screen text. Otherwise "quote" is null.
)T";

// Needs the finished texts of the sections, so it can only run after they are written; the
// headings and texts printed here are the sole source of facts for the framing. The empty line
// closing each content_type branch separates it from the general rules; a type without a branch
// prints nothing and the rules follow the sections directly. For interviews and podcasts the
// branch asks for an empty FAQ, which takes precedence over rule 9's "up to 5". In a listicle,
// seven entries in sections print as "7 sections". The outline_title is not tested, so it must be
// supplied.
constexpr std::string_view kIntroConclusion = R"T(The sections of an article are finished. Its focus keyword is "{{ focus_keyword }}", its secondary keywords are {{ secondary_keywords }}, and its angle is: {{ angle }}

{% for section in sections %}
## {{ section.heading }}
{{ section.text }}

{% endfor %}
{% if content_type == "review" %}
This is a review. Shape the title as the product name, " Review: " and the gist of the verdict, within 60 characters. The summary has three sentences: the verdict, the chief strength and the chief drawback, each as the sections word it. The conclusion gives the verdict: who should use it, who should not, every drawback the sections report in a sentence each, and the price when it is stated. The FAQ holds only buyer questions (price, gaps, limits) that the sections answer.

{% elif content_type == "course" %}
This is a course lesson. The title names the skill and the learner's gain, and the summary states that gain. The intro names the audience and prerequisites only if the sections do. The conclusion gives the key takeaway and the next step the sections suggest.

{% elif content_type == "howto" %}
This is a how-to guide. The title begins "How to" and carries the keyword. The intro states the end result and only the time or needs that the sections mention. The conclusion states what the reader has achieved and one next step from the sections. FAQ questions are answered by the steps.

{% elif content_type == "listicle" %}
This is a list article with {{ sections | length }} sections. The title begins with the item count; count the items without the extra lists. The intro says what the list serves and for whom. The conclusion names a first item only when the sections make it plain.

{% elif content_type == "interview" %}
This is an interview. The title names the subject and the guest (when the sections name the guest). The summary names the guest and the topics. The intro has two or three sentences. The conclusion is the main point in two sentences. The FAQ is empty.

{% elif content_type == "news" %}
This is a product update. Shape the title as the product name, " update: " and the headline change. The summary lists the main changes. The intro says who should care. The conclusion says what to try first and what is missing or costs extra, as reported.

{% elif content_type == "podcast" %}
These are show notes. The summary says what is discussed and by whom (names only when given). The intro has two or three sentences. The conclusion is the main point in two sentences. The FAQ is empty.

{% endif %}
Write the framing for a reader arriving from a search engine:
1. The title, summary and intro describe the article as it really is. Promise a guide, a tutorial or "how to build" only when the sections hold such steps. The product keeps one name: the one the sections use most.
2. The conclusion is a single paragraph of complete sentences, each with an explicit subject. No superlatives such as "must-have" unless they are quoted from the sections.
3. "title": weigh three candidates (a problem, a question, a practical promise), each with the keyword, and keep the best. At most 60 characters, concrete and honest, no stock patterns. The outline's title "{{ outline_title }}" may stay when it is strong.
4. "summary": three sentences usable as a search snippet: the keyword with a direct answer of at most 15 words; what the article covers; one concrete fact or number from it.
5. "intro": one paragraph of 100 to 150 words. The opening sentence hooks with one concrete device (a fact, a frustration, the answer, a question, an observation or a misconception to correct), never a generic remark, a definition, "imagine", "nowadays" or "in this article". The keyword appears naturally within the first two sentences, not as the opening subject. Then the audience and the benefit, each sentence with a specific detail.
6. "conclusion": one paragraph of 80 to 120 words with the main takeaway as a new concrete point (no recap) and one gentle next step drawn from the sections, never an offer.
7. "metaTitle": 50 to 60 characters with the keyword, capitalised, acronyms in capitals. "metaDescription": 150 to 160 characters with the exact keyword and a soft call to action.
8. "slug": at most six lower-case words from the keyword, joined by hyphens. "keywords": 6 to 10 phrases, the focus keyword first, then the secondary keywords and long-tail variants the article answers.
9. "faq": up to 5 search-like questions that the sections clearly answer, each answered in one to three sentences taken only from the sections. No questions on price, trials, plans, integrations, comparisons, security or support unless the sections answer them. An empty list is better than a weak question. An answer never opens with a question.
10. Keyword placement: in the title, in the metaTitle and once in the intro; not in the conclusion and not in every heading. The title and the metaTitle never start with the keyword in lower case.
11. No text about the article or its sources. The intro and the conclusion carry no heading, label, hashtag or markdown mark.

Write only what the sections say. The audience and purpose may set the tone, but they are never a source of facts.
)T";

// Contains neither the original task nor the rejected answer, so it makes sense only as a further
// message in the same conversation, after both. That also lets one text serve any of the other
// templates that ask for JSON. The reasons are printed as they are, one per line, and are the only
// guidance the model gets, so each should name the field and the measure: "title has 74
// characters, at most 60 allowed" can be acted on, "invalid" cannot. An empty list still renders,
// leaving the opening sentence with no problem under it, so call it with at least one reason.
constexpr std::string_view kRepair = R"T(Your previous answer had problems:
{% for reason in reasons %}
- {{ reason }}
{% endfor %}
Answer again with corrected JSON that fixes these problems and still follows all the original instructions.
)T";

// The reply refers to sentences by loop.index, which starts at 1: an answer of 3 means element 2
// of a zero-based list, and a number below 1 or above the list's length matches nothing. With
// framing set, the source is the article itself and restating it is allowed, so the search for
// repeats is left out and "repeated" stays empty, but the reply keeps both keys. Without it,
// earlier sections may be added for comparison. The two conditions are nested because the template
// language has no "and". The brief can excuse a persuasive tone but is never a source of facts.
constexpr std::string_view kGroundCheck = R"T(You are a strict fact checker. You compare numbered article sentences with source material: what the video said and showed.

A sentence is unsupported when it makes a claim about a product, company, person, price, plan, trial, integration, result or comparison that the source lacks or contradicts (including what a feature is for or what a screen shows); when it adds a benefit, number, name or illustration; when it presents a feature as existing or working although the source does not show it or shows it failing; or when it makes a general claim of importance or business effect (building trust, being crucial, standing out, driving growth and the like) that the source does not make, even when the writer asked for persuasion.

Do not flag rephrasing of the source, the explanation of a plain term, a link between two points, or words addressing the reader's situation. Do flag a doubtful factual claim.

SOURCE MATERIAL:
{{ source }}
{% if framing %}

These sentences are the article's own summary, introduction, conclusion and FAQ, and the source material is the article text. Restating or summarising it is supported; flag only new facts, numbers, names or claims.
{% endif %}
{% if brief %}

The writer's instructions for the article:
{{ brief }}
A persuasive tone and wording aimed at the audience are allowed, but these instructions never supply facts: invented facts, numbers, prices, features and results are still unsupported.
{% endif %}

SENTENCES:
{% for sentence in sentences %}
{{ loop.index }}. {{ sentence }}
{% endfor %}
{% if not framing %}
{% if earlier %}

EARLIER SECTIONS:
{{ earlier }}
{% endif %}

Second task: list as repeated every later sentence that only restates an earlier numbered sentence{% if earlier %} or the earlier sections{% endif %}; never list the first occurrence.
{% endif %}

Answer with JSON: {"unsupported": [sentence numbers], "repeated": [sentence numbers]}, each list empty when nothing is found.{% if framing %} In this check "repeated" always stays empty.{% endif %}
)T";

constexpr std::string_view kQuoteCheck = R"T(A reader will see the text below as a quotation from a spoken talk, in an article section titled "{{ heading }}". Decide whether it can be shown unchanged.

Answer {"complete": true} only when all of these hold:
- it is a complete, grammatical sentence or thought that makes sense on its own, without the words around it;
- it has no broken or missing words and no obvious speech-to-text mistakes;
- it states an idea, opinion or experience a reader can use, and is not the speaker narrating what they do on screen (such as "so now I click here", "let me open this" or "as you can see"), a transition to the next topic, or filler;
- it is about the topic of the section title.
Otherwise answer {"complete": false}.

Text: "{{ text }}"

Answer with JSON only: {"complete": true} or {"complete": false}.
)T";

// The language value is placed inside a sentence, so it should be a readable name such as "German"
// rather than a code. A phrase already in that language comes back unchanged, which means the call
// can be made without first detecting the language. kOutline carries a similar instruction of its
// own, but kFastArticle tells the model to use the given phrase exactly and not to translate it; a
// phrase in another language therefore has to be converted before it is passed there. The limit of
// 2 to 5 words applies to a translated phrase, not to one returned as it was.
constexpr std::string_view kKeywordTranslate = R"T(Turn the search phrase "{{ keyword }}" into the search that a speaker of {{ language }} would type into a search engine.

If the phrase is already in {{ language }}, return it unchanged. Otherwise give the same meaning in natural wording of 2 to 5 words, without quotation marks, keeping product and company names as they are. Add nothing and leave nothing out.

Answer with JSON only: {"keyword": "..."}
)T";

// One word is replaced by one word and the line breaks stay, so the answer can be compared with
// the fragment position by position, and a different word count shows that the model went too far.
// For example, with "Stage" on screen and "move it to the next stake" in the transcript, "stake"
// becomes "stage": same first letter, one letter changed, lower case kept because of where it
// stands. "Stay" would be left alone as an ordinary word that makes sense. When nothing needs
// correcting, the full fragment is still returned, so an empty text does not mean "no change".
constexpr std::string_view kTranscriptFix = R"T(You receive a fragment of a speech-to-text transcript and the text that was visible on screen while it was spoken.

Speech recognition sometimes writes a wrong word for a term that is on screen: a name, a menu item, a button, a label or a stage. Replace such a word by the on-screen term it clearly stands for, and only when the context makes that term "the obvious intended word" (as when the transcript lists things and the screen shows that list).

Strict rules:
- replace one word by one word;
- replace only with a word that is in the on-screen text and looks almost the same (the same first letter, a few letters different);
- never replace an ordinary word that makes sense where it stands, such as "stay", "need" or "goal";
- write the replacement in the letter case of the place it goes: a lower-case word stays lower case.
Change nothing else: every other word, the order, the line breaks and the number of words stay exactly as they are. With nothing to correct, return the text unchanged.

On-screen text:
{{ terms }}

Transcript fragment:
{{ text }}

Answer with JSON only, in the form {"text": "the whole fragment"}.
)T";

// Asks for the whole finished section, not for a list of changes, so a block the model leaves out
// is gone from the result; figures are therefore listed again with an order to keep them.
// Findings, figures, verdicts and elsewhere are tested and may be empty. By contrast screen_text
// and screen_lines are printed untested, and their headings remain even when the values are empty.
// The empty line in the figures loop replaces the line break removed after the inline endif, which
// keeps one figure per line. The budget is a ceiling in words for the section, and rule 13 asks
// for two real paragraphs within it.
constexpr std::string_view kReviewSection = R"T(Transcript of this part (each line starts with its time in milliseconds):
{{ transcript }}

You are the final reviewer of one section of the article "{{ article_title }}". Check the section against what the video said and showed, and return the finished section: fix every problem and keep what works.

The section as it stands:
{{ section }}
{% if findings %}

A checker found these problems; resolve all of them:
{% for finding in findings %}
- {{ finding }}
{% endfor %}
{% endif %}
{% if figures %}

The section's figures. Keep each as a "figure" block after the text it illustrates, with a caption that tells the reader something needed and an alt text describing the image:
{% for figure in figures %}
- {{ figure.id }}: {{ figure.caption }}{% if figure.visible_text %} [text on the image: {{ figure.visible_text }}]{% endif %}

{% endfor %}
{% else %}

This section has no figures: do not add a figure block.
{% endif %}

On-screen text of this part, the spelling authority for names, stages and buttons:
{{ screen_text }}

What the screen showed, frame by frame:
{{ screen_lines }}
{% if verdicts %}

Points this section must report plainly, without softening, blaming the reader or burying them under praise or advice:
{% for v in verdicts %}
- [{{ v.kind }}] {{ v.statement }}
{% endfor %}
{% endif %}
{% if elsewhere %}

These points belong to other sections; do not mention them here:
{% for item in elsewhere %}
- {{ item }}
{% endfor %}
{% endif %}

Find and fix these problems:
1. Unsupported statements: remove or correct them, and add nothing.
2. What the screen shows (errors, failed attempts, warnings) is stated plainly; alternatives are not presented as consecutive steps; nothing is invented after a failure.
3. The speaker's own experiences are attributed to the speaker (by name when known, otherwise as the presenter), never to the author.
4. Names of people or companies from on-screen lists are never used, and no case is invented about them.
5. No talk about the video, the screen, frames, screenshots or links; no figure metadata in the text.
6. Headings describe what follows: never a field name, a tag, a single lower-case word, a generic label or two chapter titles glued together.
7. Every paragraph adds something new: no padding, empty praise or general industry remarks, nothing said twice, complete sentences, a first sentence that stands on its own, one spelling of the product, misheard words replaced by the on-screen term, no hype words.
8. At most one verbatim, on-topic quote with its time, otherwise null; never screen text.
9. No talk about sources or structure.
10. Presenter test input is never treated as content.
11. On-screen terms are preferred over misheard words; prompts, titles or button names are written only when shown or spoken verbatim.
12. No invented advice, steps or schedules; ready-made things are described as ready-made; captions are true to their frame.
13. A section left thin after removals says concretely, in two real paragraphs, what the video does show about the topic.
14. A review keeps what goes wrong, what it costs and what it cannot do, and drops unsupported praise.
15. Headings are capitalised, and the keyword is not forced.

Use at most {{ budget }} words in total. Answer in the required JSON structure.
)T";

// Reworks the fields that kIntroConclusion asks for and repeats its limits: 60 characters for the
// title, 50 to 60 for the metaTitle, 150 to 160 for the metaDescription. If one template changes,
// the other must follow, or a text accepted by the first is asked to change by the second. The
// current values arrive as meta_title and meta_description, while the model is told the names
// metaTitle and metaDescription. The faq loop needs no test around it, since an empty list prints
// nothing and has no heading of its own. Only the review type adds a rule, but content_type must
// be given for all.
constexpr std::string_view kAuditFraming = R"T(You are the final editor of the article "{{ title }}". Its current framing comes first, then its sections. Rewrite the framing for a reader arriving from a search engine, with every problem listed below gone.

Title: {{ title }}
Summary: {{ summary }}
Intro: {{ intro }}
Conclusion: {{ conclusion }}
metaTitle: {{ meta_title }}
metaDescription: {{ meta_description }}
{% for item in faq %}
FAQ question: {{ item.question }}
FAQ answer: {{ item.answer }}
{% endfor %}
{% if findings %}

A checker found these problems; resolve all of them:
{% for finding in findings %}
- {{ finding }}
{% endfor %}
{% endif %}

The sections, the only source of facts:

{% for section in sections %}
## {{ section.heading }}
{{ section.text }}

{% endfor %}
The focus keyword is "{{ focus_keyword }}". Fix these problems:
- Unsupported statements: remove them; invent no benefits, numbers, names, steps or promised tutorials.
- No talk about the article or its sources.
- Capitals and spelling: a capitalised title and metaTitle, acronyms in capitals, names as in the sections, the keyword worked into the grammar and placed only in the title, the metaTitle and once in the intro.
- Lengths: the title at most 60 characters, the metaTitle 50 to 60, the metaDescription 150 to 160.
- The summary, intro and conclusion each make different points and repeat nothing from each other, the sections or the FAQ.
- Complete sentences without padding, recap, sales push or hype words.
- The FAQ holds only questions that the sections answer.
{% if content_type == "review" %}
- This is a review: the conclusion gives the verdict with every reported drawback.
{% endif %}

Keep what already works. Answer in the required JSON structure.
)T";

// Serves two passes. With an empty found the model lists everything; with the earlier items in
// found it may add only missing problems, limits and prices, so a second answer has to be joined
// to the first and does not replace it. The key must exist in both passes. The ceilings of 6
// strengths and 8 problems and limits leave prices uncounted, so more than 14 items can be a
// proper answer. Evidence is copied word for word and paired with the time of its line, which
// allows each item to be looked up in the transcript or screen text.
constexpr std::string_view kVerdicts = R"T(From the transcript (each line starts with its time in milliseconds) and the screen text (the time, then the text), list what a reader deciding on the product must know. Each item has one kind:
- "negative": a real defect that matters to a reader (an error, something broken or missing, a restriction, a cost). Not a design decision, a hedge or guess, the presenter's own typing slip in test input, the product being new or unfinished, where the product is sold (a marketplace listing), or anything about the video or the presenter.
- "price": every price, plan, cost, discount, fee, trial or free-versus-paid limit, spoken or on screen.
- "limitation": something the product cannot do yet or requires first.
- "positive": a strength the presenter states aloud or visibly demonstrates as a result. A visible menu entry, label or feature name is not a strength.

Fields: "statement" is one plain sentence about the product in the material's own terms; it never mentions the presenter or reviewer, never softens a problem into advice and adds nothing. "evidence" is a verbatim excerpt of 4 to 25 words from the transcript or the screen text. "timestampMs" is the time of the line the excerpt comes from.

Rules: at most 6 strengths and 8 problems and limits (the most important). One item per problem. Burned-in subtitles are never evidence or labels. Untested or unknown things are limits of the review, not of the product: leave them out. Read the screen text as closely as the speech: errors, warnings, disabled or missing elements, limits and prices count even when nobody speaks of them, and a price on screen is always a "price" item. List every problem and price. Skip small talk. An empty list is acceptable.

TRANSCRIPT:
{{ transcript }}

SCREEN TEXT:
{{ screen }}
{% if found %}

Already found:
{% for item in found %}
- [{{ item.kind }}] {{ item.statement }}
{% endfor %}
Add only problems, limits and prices that are missing, no strengths. Return an empty list when nothing is missing.
{% endif %}
)T";

// Gets no transcript or screen text, so the model cannot tell a true statement from an invented
// one here; that is why the step comes after the fact check and may only reorder, join, shorten
// and reword. The facts list protects problems, limits and prices from being lost when sentences
// are merged. Its entries are plain texts, unlike the kind and statement pairs that kReviewSection
// takes as verdicts. Figures also differs: it is printed in one piece, so it should be a ready
// line of text rather than a list of objects, and an empty one forbids figure blocks.
constexpr std::string_view kCohereSection = R"T(You are the last editor of one section of the article "{{ article_title }}". Every sentence has already passed the fact check. Make the section read as connected text and change nothing else.

The section as it stands:
{{ section }}
{% if facts %}

The points this section reports. All of them must remain, in their plain wording; never soften or drop problems, limits or prices:
{% for fact in facts %}
- {{ fact }}
{% endfor %}
{% endif %}
{% if figures %}

Keep each figure as a "figure" block after the text it illustrates, with its caption and alt text unchanged: {{ figures }}
{% else %}

Add no figure block.
{% endif %}

Rules:
1. No new fact of any kind: only reorder, join, shorten and reword.
2. Replace dangling references (connectors and pronouns whose referent is missing from the section) by an explicit subject: a person's name, the screen or the feature by name.
3. A logical order: what it is, how it works, then what goes wrong, what it costs and what it cannot do; a first sentence that stands on its own.
4. Each point once: merge repeats into the most specific sentence.
5. Remove off-topic sentences.
6. Keep numbers, names, prices and quotes unchanged; keep sub-headings only where they still fit, and drop those over almost no text.

Use at most {{ budget }} words in total. Answer in the required JSON structure.
)T";

// The reply has twelve lists whatever the type, and a type fills only its own: a review fills four
// and leaves eight empty, a how-to guide fills three and leaves nine. Some names are shared, such
// as "recap" by course and how-to, so a filled list does not reveal the type. Both chains on
// content_type name "seo" explicitly and keep the last branch for conversations, the reverse of
// kSystem, where the last branch is the search article; a type without a branch gets "takeaways"
// and "mentions" here. Points may be empty, and then their heading is dropped as well.
constexpr std::string_view kExtras = R"T(Fill the fixed lists of {% if content_type == "review" %}a product review{% elif content_type == "course" %}a course lesson{% elif content_type == "howto" %}a how-to guide{% elif content_type == "interview" %}an interview{% elif content_type == "news" %}a product update{% elif content_type == "seo" %}a blog article{% else %}a conversation summary{% endif %} from its finished sections and the points of the video.

The finished sections, the only source of facts:

{% for section in sections %}
## {{ section.heading }}
{{ section.text }}

{% endfor %}
{% if points %}
The points of the video:
{% for point in points %}
- [{{ point.kind }}] {{ point.statement }}
{% endfor %}

{% endif %}
Lists to fill:
{% if content_type == "review" %}
- "pros": the strengths that the sections state.
- "cons": every problem, error, limit and missing feature that the sections or the points report, plainly.
- "bestFor": the readers or situations the product demonstrably fits.
- "notFor": who should pass because of a reported problem, limit, gap or price.
{% elif content_type == "course" %}
- "objectives": 3 to 6 abilities the lesson teaches, each opening with a verb.
- "recap": 3 to 6 key steps or points, in section order.
{% elif content_type == "howto" %}
- "requirements": what is needed before starting, only as the sections say (empty when nothing is named).
- "troubleshooting": problems the sections show, each written as the problem, a colon and the remedy, only when the sections give the remedy or say there is none.
- "recap": the steps in order, one line each.
{% elif content_type == "interview" %}
- "guest": facts about the guest and their work, only as stated (empty when nothing is stated).
- "takeaways": 4 to 6 main points, each attributed to the guest (by name when given).
{% elif content_type == "news" %}
- "whatsNew": every reported change, one per item, as stated; nothing that is not new.
{% elif content_type == "seo" %}
- "takeaways": 3 to 5 points for a skimming reader, each supported by the sections.
{% else %}
- "takeaways": 4 to 7 main points of the conversation, each attributed (a name when given, otherwise the host or the guest).
- "mentions": the books, tools, companies, people and figures the sections name, as named (empty when none).
{% endif %}
Every other list of "pros", "cons", "bestFor", "notFor", "objectives", "recap", "takeaways", "mentions", "requirements", "troubleshooting", "guest" and "whatsNew" stays empty.

Rules for every item: one plain sentence of at most 18 words; nothing beyond the sections; {% if first_person %}the first person singular, as the presenter{% else %}the third person without first-person pronouns, whatever the writer's voice{% endif %}. Items concern the product, never what the presenter left untested. A list with nothing to say stays empty. Answer in the required JSON structure.
)T";

// Leaving a price out is preferred to guessing: if the middle digit of "$1?9" cannot be read,
// nothing is listed for it, since a wrong price in an article does more harm than an absent one.
// An empty list is therefore a normal answer and not proof that the frame shows no price. The hint
// is printed without a test, so it must be in the context, as an empty text when there was no
// earlier reading. It is marked as possibly wrong so that the model reads the image itself instead
// of copying the hint. Prices come back as printed, currency included.
constexpr std::string_view kPriceRead = R"T(This screenshot comes from a video about software and shows a price (a currency sign or code). Transcribe every clearly readable price exactly, digit by digit, without guessing or rounding. Leave out any price with a digit you cannot read.

An earlier reading of this frame, for orientation only (it may hold a misread digit): {{ hint }}

List the prices as printed, such as "$29 USD", or give an empty list. Answer with JSON only: {"prices": [...]}
)T";

// The model returns small replacements rather than whole texts, so a passage without a correction
// cannot change by accident. The rule that "find" is unique within its text makes the place
// certain. In "The button opens the the menu", a find of "the" would fit two places, while "the
// the" fits one and is replaced by "the". A find that is absent or occurs twice cannot be applied
// with certainty. The ids come from the caller and are printed in brackets, so they need not be
// consecutive, but they must be distinct, or a correction could belong to two texts.
constexpr std::string_view kProofread = R"T(Proofread these numbered article texts, written in {{ language }}, for real language errors only: spelling and word forms; agreement, tense, articles, prepositions and word order; punctuation, doubled words and unfinished sentences; capitalisation. Change nothing else: no facts, numbers, names, quotes or meaning, no rewording for taste, no changes of length or style.

Each correction gives the "id" of its text, a "find" copied exactly from that text (as short as possible, yet unique in it) and its "replace". A correction touches only a few words. With no errors, give an empty list.

{% for item in items %}
[{{ item.id }}] {{ item.text }}
{% endfor %}

Answer in the required JSON structure.
)T";

// The number in wanted counts new questions, not the final size of the FAQ: with two questions in
// existing and a goal of five, it should be 3. The existing entries are plain question texts, not
// the question and answer pairs that kAuditFraming prints. The test around them drops the heading
// for an empty FAQ, but the key is needed in either case. The article is printed in reading order,
// title to conclusion, and nothing else is offered as a source, so summary, intro and conclusion
// should be in their final wording, or answers may restate sentences that are later changed.
constexpr std::string_view kFaq = R"T(Write {{ wanted }} questions that a searcher on this subject would ask and that the article below clearly answers, phrased as real searches. Answer each in one to three plain sentences that restate only the article, including its problems, limits and price where relevant.

Rules: all questions differ; none asks about what the article does not answer; no answer opens with a question; {% if first_person %}write in the first person singular, as the author{% else %}write in the third person without first-person pronouns{% endif %}.
{% if existing %}

These questions are already in the FAQ, so ask others:
{% for question in existing %}
- {{ question }}
{% endfor %}
{% endif %}

# {{ title }}
{{ summary }}

{{ intro }}

{% for section in sections %}
## {{ section.heading }}
{{ section.text }}

{% endfor %}
{{ conclusion }}

Answer in the required JSON structure.
)T";

// Reads the same context names as kVerdicts, namely transcript, screen and found, but adds the
// kinds "fact" and "step" so that the list can stand in for the transcript. Costs belong to
// "price" alone here, while kVerdicts also mentions a cost under "negative"; the two definitions
// are not interchangeable. The ceilings add up to 86 items before prices: 70 facts and steps, 7
// strengths, 9 problems and limits. Each statement must make sense by itself because kFastArticle
// prints statements as separate lines without their evidence. With found filled, the answer is an
// addition to the earlier list.
constexpr std::string_view kFacts = R"T(From the transcript (each line starts with its time in milliseconds) and the screen text (the time, then the text), extract every fact an article needs, so that the article can be written from this list alone. Each item has one kind:
- "fact": what the product is, what a feature does and how, exact names of features, screens, buttons and tools, numbers, counts, usage limits, the audience; one fact per item.
- "step": one action of a walkthrough, in order.
- "negative": a real defect that matters to a reader (an error, something broken or missing, a restriction). Not a design decision, a hedge or guess, the presenter's own typing slip in test input, the product being new or unfinished, where the product is sold (a marketplace listing), or anything about the video or the presenter. Costs are "price" items.
- "price": every price, plan, cost, discount, fee, trial or free-versus-paid limit, spoken or on screen.
- "limitation": something the product cannot do yet or requires first.
- "positive": a strength the presenter states aloud or visibly demonstrates as a result. A visible menu entry, label or feature name is not a strength.

Fields: "statement" is a complete sentence that makes sense without the others and names the feature or screen it concerns; it never mentions the presenter or reviewer, never softens a problem into advice and adds nothing. "evidence" is a verbatim excerpt of 4 to 25 words from the transcript or the screen text. "timestampMs" is the time of the line the excerpt comes from.

Rules: at most 70 facts and steps together, then at most 7 strengths and 9 problems and limits. Skip small talk and advertising talk. Burned-in subtitles are never evidence or labels. Untested or unknown things are limits of the review, not of the product: leave them out. Read the screen text as closely as the speech: errors, warnings, disabled or missing elements, limits and prices count even when nobody speaks of them, and a price on screen is always a "price" item. An empty list is acceptable.

TRANSCRIPT:
{{ transcript }}

SCREEN TEXT:
{{ screen }}
{% if found %}

Already found:
{% for item in found %}
- [{{ item.kind }}] {{ item.statement }}
{% endfor %}
Add only problems, limits and prices that are missing, no strengths. Return an empty list when nothing is missing.
{% endif %}
)T";

// The model answers with line numbers instead of copied text, so the wording is taken from the
// caller's own lines and cannot be altered on the way. The numbers must already be part of the
// lines value, since no loop adds them as kGroundCheck does; {"line": 12, "kind": "price"} refers
// to whatever the caller numbered 12. A number outside the given range has no line to match. Picks
// come with the most important first, so a list that is too long can be cut at the end. Here found
// holds plain statements, not the objects with a kind that kFacts expects.
constexpr std::string_view kPickLines = R"T(Below are the numbered spoken lines of a video. Pick the lines that carry article material: what the product is or does, how a feature works, a name, a number, a walkthrough step, a spoken strength, a problem or gap, a price or a limit. Skip small talk, greetings and advertising.

Give each pick one kind: "fact", "step", "positive", "negative", "price" or "limitation". Pick at most {{ max }} lines, the most important first.
{% if found %}

These statements are already covered; do not pick lines that only repeat them:
{% for statement in found %}
- {{ statement }}
{% endfor %}
{% endif %}

Lines:
{{ lines }}

Answer with JSON: {"picks": [{"line": number, "kind": "..."}]}
)T";

// Asks in a single call for what kOutline, kWriteSection, kIntroConclusion, kFaq and kExtras
// request separately. Each fact opens with its id in brackets, and a section names the ids it used
// in "factIds", which ties its text to its sources: a section listing 4 and 12 can be compared
// with those two statements. An id that was not supplied refers to nothing. Quote blocks are ruled
// out because the facts are reworded statements, not spoken words. Three chains depend on
// content_type, for the opening, the advice and the lists; the last falls back to "takeaways",
// which also covers the listicle.
constexpr std::string_view kFastArticle = R"T(Write, in one go, {% if content_type == "review" %}a product review{% elif content_type == "course" %}a course lesson{% elif content_type == "podcast" %}the show notes of a conversation{% elif content_type == "howto" %}a how-to guide{% elif content_type == "listicle" %}a list article{% elif content_type == "interview" %}an interview written as questions and answers{% elif content_type == "news" %}a product update or news item{% else %}a blog article{% endif %} from the facts listed below. They are the only source: every statement comes from them, reworded, and nothing is added.

Facts:
{% for fact in facts %}
[{{ fact.id }}] {{ fact.time }} ({{ fact.kind }}) {{ fact.statement }}
{% endfor %}

Video title: {{ video_title }}
{% if content_type == "review" %}

For a review: shape the title as the product name, " Review: " and the gist of the verdict. The summary has three sentences: the verdict, the chief strength and the chief drawback. The conclusion gives the verdict with every problem the facts hold, and the price when it is given.
{% elif content_type == "course" %}

For a course lesson: the title names the skill and the gain; the conclusion gives the takeaway and the next step.
{% elif content_type == "howto" %}

For a how-to guide: the title begins "How to"; the conclusion says what the reader now has.
{% elif content_type == "listicle" %}

For a list article: the title begins with the item count; one item per section.
{% elif content_type == "interview" %}

For an interview: one question and the guest's answer per section; the FAQ is empty.
{% elif content_type == "news" %}

For a product update: shape the title as the product name, " update: " and the headline change; the conclusion says what to try first and what is missing or costs extra.
{% elif content_type == "podcast" %}

For show notes: the conclusion is the main point in two sentences; the FAQ is empty.
{% endif %}

Fields:
{% if given_keyword %}
1. "focusKeyword": use the writer's phrase "{{ given_keyword }}" exactly as it stands, without translation.
{% else %}
1. "focusKeyword": a 2 to 5 word search phrase.
{% endif %}
2. "title": at most 60 characters, with the keyword and a leading capital. "summary": two or three sentences. "intro": one paragraph of 60 to 120 words that opens with a concrete fact and carries the keyword in its first two sentences. "conclusion": one paragraph of 60 to 100 words. "metaTitle": 50 to 60 characters and "metaDescription": 150 to 160 characters, both with the keyword. "slug". "keywords": 6 to 10.
3. "sections": between {{ min_sections }} and {{ max_sections }}, in video order. Each has a heading saying what it answers, "factIds" (the ids of the facts it uses) and "blocks": two or three paragraphs of 50 to 90 words, a level-3 sub-heading only in a long section, a list for steps or options. Every strength, problem, limit and price of the facts appears plainly in exactly one fitting section. About {{ words }} words in all, fewer when the facts are thin.
4. "faq": four or five search-like questions, each answered in one to three sentences from the facts.
5. "lists": {% if content_type == "review" %}"pros", "cons", "bestFor" and "notFor"{% elif content_type == "course" %}"objectives" and "recap"{% elif content_type == "howto" %}"requirements", "troubleshooting" and "recap"{% elif content_type == "interview" %}"guest" and "takeaways"{% elif content_type == "news" %}"whatsNew"{% elif content_type == "podcast" %}"takeaways" and "mentions"{% else %}"takeaways", 3 to 5 items{% endif %}; each item one plain sentence of at most 18 words from the facts. All other lists stay empty.

Write no quote blocks. Answer in the required JSON structure.
)T";

// Joins each text to the name under which render finds it, so changing a name here also means
// changing the calls that use it. The size is written out: a 26th row does not compile until the
// number is raised, but a deleted row does compile and leaves a last entry with empty name and
// text, so lower the number along with it. The compiler does not notice two rows with the same
// name. The outer pair of braces is for std::array and the inner pair for the array it holds. Rows
// follow the order of the constants above.
constexpr std::array<Template, 25> kTable = {{
    {"system", kSystem},
    {"frame_describe", kFrameDescribe},
    {"frame_locate", kFrameLocate},
    {"topics_window", kTopicsWindow},
    {"topics_reduce", kTopicsReduce},
    {"outline", kOutline},
    {"frame_pick", kFramePick},
    {"write_section", kWriteSection},
    {"intro_conclusion", kIntroConclusion},
    {"repair", kRepair},
    {"ground_check", kGroundCheck},
    {"quote_check", kQuoteCheck},
    {"keyword_translate", kKeywordTranslate},
    {"transcript_fix", kTranscriptFix},
    {"review_section", kReviewSection},
    {"audit_framing", kAuditFraming},
    {"verdicts", kVerdicts},
    {"cohere_section", kCohereSection},
    {"extras", kExtras},
    {"price_read", kPriceRead},
    {"proofread", kProofread},
    {"faq", kFaq},
    {"facts", kFacts},
    {"pick_lines", kPickLines},
    {"fast_article", kFastArticle},
}};

}  // namespace

// Returns a view of the array, a pointer and the length 25, without copying rows or texts. The
// array and the string literals behind it exist for the whole run, so the span and the views in it
// may be kept at will, for instance in an index from name to text. The elements are const, so no
// caller can change a template. Since kTable sits in an unnamed namespace, other source files
// reach it through this function alone, and the span's type does not fix the length, so adding a
// template leaves the declaration in the header as it is.
std::span<const Template> table() { return kTable; }

}  // namespace clipwren::prompts
