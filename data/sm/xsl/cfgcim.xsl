<?xml version="1.0" encoding="UTF-8"?>
<!--
  The CIM-XML reply of EnumerateInstances. Input: the settings document (swmgrConfig with
  settings/value elements keyed by their "key" attribute). Parameter: messageId, the ID of the
  request's MESSAGE, arriving with its markup characters written as character references.
  Each setting becomes a PROPERTY named by its key whose VALUE holds the stored text, so a
  client can send the properties back unchanged in ModifyInstance.

  The reply is written as text with its markup spelled out, so that an empty value keeps its
  end tag: "<VALUE></VALUE>". The XML serializer would write "<VALUE/>", which some CIM clients
  cannot read. Every value goes through the "escape" template.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="utf-8"/>

  <xsl:param name="messageId"/>

  <!-- The five character references of a parameter value back to their characters. -->
  <xsl:template name="plain">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;')">
        <xsl:variable name="length" select="string-length($text)"/>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="1"/>
          <xsl:with-param name="end" select="$length + 1"/>
          <xsl:with-param name="size"
              select="512 + 32256 * ($length &gt; 32768) + 2064384 * ($length &gt; 2097152) + 132120576 * ($length &gt; 134217728)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for the characters of text from position "from" up to "end". A long stretch is
       halved until the pieces are at most "size" long, so the work grows with the length rather
       than with the square of its references. The cut moves to just before an "&" that starts
       in the last five characters of the first half, so no reference is cut. Each piece is
       decoded into a variable of its own, from pieces 64 times shorter, and written as one text:
       the processor builds a variable's text in time that grows with the square of its parts.
       Stretches go by position, so that no string is held across a call: the processor frees
       its string objects in time that grows with how many are alive. -->
  <xsl:template name="plain-pieces">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:param name="size"/>
    <xsl:choose>
      <xsl:when test="$end - $from &gt; $size">
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before(substring($text, $half - 5, 5), '&amp;'))) * contains(substring($text, $half - 5, 5), '&amp;')"/>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
          <xsl:with-param name="size" select="$size"/>
        </xsl:call-template>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
          <xsl:with-param name="size" select="$size"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="$size &gt; 512">
        <xsl:variable name="decoded">
          <xsl:call-template name="plain-pieces">
            <xsl:with-param name="text" select="$text"/>
            <xsl:with-param name="from" select="$from"/>
            <xsl:with-param name="end" select="$end"/>
            <xsl:with-param name="size" select="$size div 64"/>
          </xsl:call-template>
        </xsl:variable>
        <xsl:value-of select="$decoded"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="decoded">
          <xsl:call-template name="plain-short">
            <xsl:with-param name="text" select="$text"/>
            <xsl:with-param name="from" select="$from"/>
            <xsl:with-param name="end" select="$end"/>
          </xsl:call-template>
        </xsl:variable>
        <xsl:value-of select="$decoded"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a short stretch: halved the same way down to 64 characters, then cut before
       each "&" after its first character, so that each last piece holds at most one
       reference, at its start. -->
  <xsl:template name="plain-short">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:choose>
      <xsl:when test="$end - $from &gt; 64">
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before(substring($text, $half - 5, 5), '&amp;'))) * contains(substring($text, $half - 5, 5), '&amp;')"/>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
        </xsl:call-template>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:when test="contains(substring($text, $from + 1, $end - $from - 1), '&amp;')">
        <xsl:variable name="cut"
            select="$from + 1 + string-length(substring-before(substring($text, $from + 1, $end - $from - 1), '&amp;'))"/>
        <xsl:call-template name="plain-one">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$cut"/>
        </xsl:call-template>
        <xsl:call-template name="plain-short">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$cut"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:call-template name="plain-one">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$end"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a stretch with no "&" after its first character. -->
  <xsl:template name="plain-one">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:choose>
      <xsl:when test="substring($text, $from, 1) != '&amp;'">
        <xsl:value-of select="substring($text, $from, $end - $from)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 5 and substring($text, $from + 1, 4) = 'amp;'">
        <xsl:text>&amp;</xsl:text>
        <xsl:value-of select="substring($text, $from + 5, $end - $from - 5)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 4 and substring($text, $from + 1, 3) = 'lt;'">
        <xsl:text>&lt;</xsl:text>
        <xsl:value-of select="substring($text, $from + 4, $end - $from - 4)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 4 and substring($text, $from + 1, 3) = 'gt;'">
        <xsl:text>&gt;</xsl:text>
        <xsl:value-of select="substring($text, $from + 4, $end - $from - 4)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 6 and substring($text, $from + 1, 5) = 'quot;'">
        <xsl:text>"</xsl:text>
        <xsl:value-of select="substring($text, $from + 6, $end - $from - 6)"/>
      </xsl:when>
      <xsl:when test="$end - $from &gt;= 5 and substring($text, $from + 1, 4) = '#39;'">
        <xsl:text>'</xsl:text>
        <xsl:value-of select="substring($text, $from + 5, $end - $from - 5)"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="substring($text, $from, $end - $from)"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- Characters written as references: in text, the markup characters and CR (which a reader
       would turn into LF); in an attribute also the quote, tab and LF (which a reader would
       turn into blanks). -->
  <xsl:variable name="textSpecials" select="'&amp;&lt;&gt;&#13;'"/>
  <xsl:variable name="attributeSpecials" select="'&amp;&lt;&gt;&#13;&quot;&#9;&#10;'"/>

  <!-- Text as XML character data. Long texts are halved rather than walked one character per
       call, so the call depth stays near log2 of the length; the halves go by position, so
       that no string is held across a call (see plain-pieces). -->
  <xsl:template name="escape">
    <xsl:param name="text"/>
    <xsl:param name="specials" select="$textSpecials"/>
    <xsl:variable name="whole" select="string($text)"/>
    <xsl:call-template name="escape-range">
      <xsl:with-param name="text" select="$whole"/>
      <xsl:with-param name="from" select="1"/>
      <xsl:with-param name="end" select="string-length($whole) + 1"/>
      <xsl:with-param name="specials" select="$specials"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="escape-range">
    <xsl:param name="text"/>
    <xsl:param name="from"/>
    <xsl:param name="end"/>
    <xsl:param name="specials"/>
    <xsl:choose>
      <xsl:when test="string-length(translate(substring($text, $from, $end - $from), $specials, '')) =
                      $end - $from">
        <xsl:value-of select="substring($text, $from, $end - $from)"/>
      </xsl:when>
      <xsl:when test="$end - $from = 1">
        <xsl:variable name="char" select="substring($text, $from, 1)"/>
        <xsl:choose>
          <xsl:when test="$char = '&amp;'">&amp;amp;</xsl:when>
          <xsl:when test="$char = '&lt;'">&amp;lt;</xsl:when>
          <xsl:when test="$char = '&gt;'">&amp;gt;</xsl:when>
          <xsl:when test="$char = '&quot;'">&amp;quot;</xsl:when>
          <xsl:when test="$char = '&#9;'">&amp;#9;</xsl:when>
          <xsl:when test="$char = '&#10;'">&amp;#10;</xsl:when>
          <xsl:otherwise>&amp;#13;</xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="half" select="$from + floor(($end - $from) div 2)"/>
        <xsl:call-template name="escape-range">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$from"/>
          <xsl:with-param name="end" select="$half"/>
          <xsl:with-param name="specials" select="$specials"/>
        </xsl:call-template>
        <xsl:call-template name="escape-range">
          <xsl:with-param name="text" select="$text"/>
          <xsl:with-param name="from" select="$half"/>
          <xsl:with-param name="end" select="$end"/>
          <xsl:with-param name="specials" select="$specials"/>
        </xsl:call-template>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="attribute">
    <xsl:param name="text"/>
    <xsl:call-template name="escape">
      <xsl:with-param name="text" select="$text"/>
      <xsl:with-param name="specials" select="$attributeSpecials"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:variable name="id">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$messageId"/></xsl:call-template>
  </xsl:variable>

  <xsl:template match="/">
    <xsl:text>&lt;?xml version="1.0" encoding="utf-8"?&gt;
&lt;CIM CIMVERSION="2.0" DTDVERSION="2.0"&gt;
  &lt;MESSAGE ID="</xsl:text>
    <xsl:call-template name="attribute"><xsl:with-param name="text" select="$id"/></xsl:call-template>
    <xsl:text>" PROTOCOLVERSION="1.0"&gt;
    &lt;SIMPLERSP&gt;
      &lt;IMETHODRESPONSE NAME="EnumerateInstances"&gt;
        &lt;IRETURNVALUE&gt;
          &lt;VALUE.NAMEDINSTANCE&gt;
            &lt;INSTANCENAME CLASSNAME="KTA_AgentSettings"&gt;
              &lt;KEYBINDING NAME="Name"&gt;
                &lt;KEYVALUE VALUETYPE="string"&gt;ktagent&lt;/KEYVALUE&gt;
              &lt;/KEYBINDING&gt;
            &lt;/INSTANCENAME&gt;
            &lt;INSTANCE CLASSNAME="KTA_AgentSettings"&gt;
</xsl:text>
    <xsl:for-each select="/swmgrConfig/settings/value[@key != '']">
      <xsl:text>              &lt;PROPERTY NAME="</xsl:text>
      <xsl:call-template name="attribute"><xsl:with-param name="text" select="@key"/></xsl:call-template>
      <xsl:text>" TYPE="string"&gt;
                &lt;VALUE&gt;</xsl:text>
      <xsl:call-template name="escape"><xsl:with-param name="text" select="string(.)"/></xsl:call-template>
      <xsl:text>&lt;/VALUE&gt;
              &lt;/PROPERTY&gt;
</xsl:text>
    </xsl:for-each>
    <xsl:text>            &lt;/INSTANCE&gt;
          &lt;/VALUE.NAMEDINSTANCE&gt;
        &lt;/IRETURNVALUE&gt;
      &lt;/IMETHODRESPONSE&gt;
    &lt;/SIMPLERSP&gt;
  &lt;/MESSAGE&gt;
&lt;/CIM&gt;
</xsl:text>
  </xsl:template>
</xsl:stylesheet>
