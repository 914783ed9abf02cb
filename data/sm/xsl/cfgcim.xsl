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
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="$text"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- A long text is halved until the pieces are short, so the work grows with its length
       rather than with the square of its references. The cut moves to just before an "&" that
       starts in the last five characters of the first half, so no reference is cut. -->
  <xsl:template name="plain-pieces">
    <xsl:param name="text"/>
    <xsl:variable name="length" select="string-length($text)"/>
    <xsl:choose>
      <xsl:when test="$length &gt; 512">
        <xsl:variable name="half" select="floor($length div 2)"/>
        <xsl:variable name="tail" select="substring($text, $half - 4, 5)"/>
        <xsl:variable name="cut"
            select="$half - (5 - string-length(substring-before($tail, '&amp;'))) * contains($tail, '&amp;')"/>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="substring($text, 1, $cut)"/>
        </xsl:call-template>
        <xsl:call-template name="plain-pieces">
          <xsl:with-param name="text" select="substring($text, $cut + 1)"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="decoded">
          <xsl:call-template name="plain-short">
            <xsl:with-param name="text" select="$text"/>
          </xsl:call-template>
        </xsl:variable>
        <xsl:value-of select="$decoded"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- plain for a short text: one "&" after the other. -->
  <xsl:template name="plain-short">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="contains($text, '&amp;')">
        <xsl:value-of select="substring-before($text, '&amp;')"/>
        <xsl:variable name="rest" select="substring-after($text, '&amp;')"/>
        <xsl:choose>
          <xsl:when test="starts-with($rest, 'amp;')">
            <xsl:text>&amp;</xsl:text>
            <xsl:call-template name="plain-short">
              <xsl:with-param name="text" select="substring($rest, 5)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'lt;')">
            <xsl:text>&lt;</xsl:text>
            <xsl:call-template name="plain-short">
              <xsl:with-param name="text" select="substring($rest, 4)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'gt;')">
            <xsl:text>&gt;</xsl:text>
            <xsl:call-template name="plain-short">
              <xsl:with-param name="text" select="substring($rest, 4)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, 'quot;')">
            <xsl:text>"</xsl:text>
            <xsl:call-template name="plain-short">
              <xsl:with-param name="text" select="substring($rest, 6)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:when test="starts-with($rest, '#39;')">
            <xsl:text>'</xsl:text>
            <xsl:call-template name="plain-short">
              <xsl:with-param name="text" select="substring($rest, 5)"/>
            </xsl:call-template>
          </xsl:when>
          <xsl:otherwise>
            <xsl:text>&amp;</xsl:text>
            <xsl:call-template name="plain-short">
              <xsl:with-param name="text" select="$rest"/>
            </xsl:call-template>
          </xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$text"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- Characters written as references: in text, the markup characters and CR (which a reader
       would turn into LF); in an attribute also the quote, tab and LF (which a reader would
       turn into blanks). -->
  <xsl:variable name="textSpecials" select="'&amp;&lt;&gt;&#13;'"/>
  <xsl:variable name="attributeSpecials" select="'&amp;&lt;&gt;&#13;&quot;&#9;&#10;'"/>

  <!-- Text as XML character data. Long texts are halved rather than walked one character per
       call, so the call depth stays near log2 of the length. -->
  <xsl:template name="escape">
    <xsl:param name="text"/>
    <xsl:param name="specials" select="$textSpecials"/>
    <xsl:variable name="length" select="string-length($text)"/>
    <xsl:choose>
      <xsl:when test="translate($text, $specials, '') = $text">
        <xsl:value-of select="$text"/>
      </xsl:when>
      <xsl:when test="$length = 1">
        <xsl:choose>
          <xsl:when test="$text = '&amp;'">&amp;amp;</xsl:when>
          <xsl:when test="$text = '&lt;'">&amp;lt;</xsl:when>
          <xsl:when test="$text = '&gt;'">&amp;gt;</xsl:when>
          <xsl:when test="$text = '&quot;'">&amp;quot;</xsl:when>
          <xsl:when test="$text = '&#9;'">&amp;#9;</xsl:when>
          <xsl:when test="$text = '&#10;'">&amp;#10;</xsl:when>
          <xsl:otherwise>&amp;#13;</xsl:otherwise>
        </xsl:choose>
      </xsl:when>
      <xsl:otherwise>
        <xsl:variable name="half" select="floor($length div 2)"/>
        <xsl:call-template name="escape">
          <xsl:with-param name="text" select="substring($text, 1, $half)"/>
          <xsl:with-param name="specials" select="$specials"/>
        </xsl:call-template>
        <xsl:call-template name="escape">
          <xsl:with-param name="text" select="substring($text, $half + 1)"/>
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
